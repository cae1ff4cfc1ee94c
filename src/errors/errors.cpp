/*
 * Builds errors that wrap others and searches through what they wrap. The functions that add text
 * store the original exception_ptr in the new Error, so a chain is really a tree with Causes() as
 * its branches. Walk visits that tree, and Is is a Walk that asks each Error whether it matches a
 * sentinel. An exception that is not a std::exception can be carried as a cause but not visited.
 */
#include "errors/errors.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::errors {
namespace {

// Our exception_ptr holds the thrown object itself (libstdc++ shares it on rethrow),
// so the reference caught here stays valid while the exception_ptr lives.
const std::exception* Peek(const std::exception_ptr& e) {
  if (!e) return nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return &x;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

bool Walk(const std::exception& e, const std::function<bool(const std::exception&)>& visit) {
  if (visit(e)) return true;
  const auto* err = dynamic_cast<const Error*>(&e);
  if (err == nullptr) {
    // std::throw_with_nested chains are followed as well.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
      // A null nested_ptr ends the walk, because the overload for exception_ptr returns false on
      // null.
      return Walk(nested->nested_ptr(), visit);
    }
    return false;
  }
  for (const auto& cause : err->Causes()) {
    if (Walk(cause, visit)) return true;
  }
  return false;
}

bool Walk(const std::exception_ptr& e, const std::function<bool(const std::exception&)>& visit) {
  const std::exception* x = Peek(e);
  return x != nullptr && Walk(*x, visit);
}

bool Is(const std::exception& e, const Sentinel& target) {
  return Walk(e, [&](const std::exception& x) {
    const auto* err = dynamic_cast<const Error*>(&x);
    // Foreign exceptions answer false here, and the walk goes on to what they may nest.
    return err != nullptr && err->Matches(target);
  });
}

bool Is(const std::exception_ptr& e, const Sentinel& target) {
  const std::exception* x = Peek(e);
  return x != nullptr && Is(*x, target);
}

std::string Text(const std::exception_ptr& e) {
  if (!e) return {};
  const std::exception* x = Peek(e);
  return x != nullptr ? std::string(x->what()) : std::string("unknown error");
}

Error Wrap(std::exception_ptr cause, std::string text) {
  return Error(std::move(text), {std::move(cause)});
}

Error Prefix(std::string_view prefix, std::exception_ptr cause) {
  std::string text(prefix);
  text += ": ";
  text += Text(cause);
  // Text(cause) must be read before the cause is moved away.
  return Error(std::move(text), {std::move(cause)});
}

Error Suffix(std::exception_ptr cause, std::string_view suffix) {
  std::string text = Text(cause);
  text += ": ";
  text += suffix;
  return Error(std::move(text), {std::move(cause)});
}

Error Join(std::vector<std::exception_ptr> causes, std::string text) {
  if (text.empty()) {
    for (const auto& c : causes) {
      if (!text.empty()) text += '\n';
      text += Text(c);
    }
  }
  return Error(std::move(text), std::move(causes));
}

void Rethrow(std::string_view prefix) { throw Prefix(prefix, std::current_exception()); }

void Fatal(std::string_view text) {
  // A string_view need not end in a zero byte, so the length is passed as the precision.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

Error WithDetail(const Sentinel& sentinel, std::string_view detail) {
  // make_exception_ptr copies the sentinel, and the copy keeps the identity that Is compares.
  return Suffix(std::make_exception_ptr(sentinel), detail);
}

}  // namespace velmora::errors
