// The list exports: a whole register of the establishment streamed straight into the answer as
// CSV or as a workbook, one store batch at a time. A failure before the first byte went out is
// answered as a problem; once the download has started it can no longer be one, so the answer is
// cut off instead: the client never receives a truncated file that looks complete.
#include <memory>
#include <streambuf>
#include <vector>

#include "core/context.h"
#include "domain/report/service.h"
#include "http/admin/exports.h"
#include "http/admin/reports_handlers.h"

namespace velmora::http::admin {
namespace {

// An output stream onto the answer that pushes what it holds to the client every 16 KiB: a batch
// of rows reaches the client while the next one is read.
class answerBuf final : public std::streambuf {
 public:
  explicit answerBuf(ResponseWriter& w) : w_(w), buf_(16 << 10) { setp(buf_.data(), buf_.data() + buf_.size()); }

 protected:
  int_type overflow(int_type ch) override {
    if (push() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return push(); }

 public:
  // Whether anything reached the answer, its status and headers with it.
  bool Started() const { return started_; }

 private:
  int push() {
    if (pptr() > pbase()) {
      started_ = true;
      w_.Write(std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase())));
      w_.Flush();
      setp(buf_.data(), buf_.data() + buf_.size());
    }
    return w_.ClientGone() ? -1 : 0;
  }

  ResponseWriter& w_;
  std::vector<char> buf_;
  bool started_ = false;
};

// A failure after the download started: logged only, the client gets nothing more.
void logStreamError(const Context& ctx, const Logger* log, const std::exception_ptr& err) {
  if (!log) return;
  if (errors::Is(err, ErrCanceled) || ctx.Done()) {
    log->Debug("export interrupted by the client");
    return;
  }
  log->Error("export failed while streaming", {{"error", err}});
}

}  // namespace

void ReportsHandlers::ExportList(ResponseWriter& w, Request& r, std::string establishmentId, api::ExportListKind list,
                                 api::ExportListParams params) {
  if (!Reports) return notImplemented(w, r);
  const bool workbook = params.Format && *params.Format == "xlsx";
  std::optional<report::ListExport> x;
  run(w, r, [&] {
    x.emplace(Reports->PrepareList(r.ctx, principalOf(r).get(), establishmentId, list.Value(), params.From,
                                   params.To));
  });
  if (!x) return;

  const std::string name(listExportNames[x->Kind()]);
  std::string base = name;
  if (params.From) base += "_" + params.From->String();
  if (params.To) base += "_" + params.To->String();

  answerBuf buf(w);
  std::ostream out(&buf);
  try {
    if (workbook) {
      setDownloadHeaders(w, kXLSXType, base + ".xlsx");
      xlsxSink sink(xlsx::NewWriter(out, name, /*header=*/true));
      x->Write(r.ctx, sink);
      sink.Flush();
    } else {
      setDownloadHeaders(w, kCSVType, base + ".csv");
      report::CSVWriter sink(out);
      x->Write(r.ctx, sink);
      sink.Flush();
    }
    out.flush();
    if (!out) throw errors::Error("admin: export: the client stopped reading");
  } catch (...) {
    if (!buf.Started()) {
      // Nothing went out: the answer is still free to be the problem, not a download.
      w.Header().Del("Content-Disposition");
      problem::Error(w, r, Log.get(), std::current_exception());
      return;
    }
    logStreamError(r.ctx, Log.get(), std::current_exception());
    w.Abort();
  }
}

}  // namespace velmora::http::admin
