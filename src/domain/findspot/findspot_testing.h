#pragma once
// For the find-a-spot tests: an occupancy source from memory and a booking service that quotes
// and books without a database.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "domain/booking/errors.h"
#include "domain/findspot/service.h"

namespace velmora::findspot::testing {

inline calendar::Date Day(unsigned july) { return calendar::Date::FromYMD(2026, 7, july); }

inline const std::string kZone = "00000000-0000-4000-8000-00000000f001";

class FakeOccupancy : public Occupancy {
 public:
  Candidates FindSpotCandidates(const Context&, const store::EstablishmentScope&, const Query&) const override {
    ++calls;
    return c;
  }

  std::string ID(const std::string& label) const { return ids.at(label); }
  void Add(const std::string& label, const std::string& row, int number) {
    availability::Spot s;
    s.ID = fmt::format("00000000-0000-4000-8000-{:012d}", c.Spots.size() + 1);
    s.ZoneID = kZone;
    s.Label = label;
    s.Row = row;
    s.Number = number;
    s.X = number;
    c.Info[s.ID] = SpotInfo{label, kZone, "front"};
    ids[label] = s.ID;
    c.Spots.push_back(s);
  }
  void OpenAll(unsigned from, unsigned to) {
    std::vector<std::string> all;
    for (const auto& s : c.Spots) all.push_back(s.ID);
    c.Free.AddInterval(availability::Interval{Day(from), Day(to), calendar::Slots("FULL")}, all);
  }

  Candidates c;
  std::map<std::string, std::string> ids;
  mutable std::atomic<int> calls{0};
};

// Every line costs 500; a request whose first spot is fail_spot cannot be priced, one whose first
// spot is agreement_spot gets an agreement discount. loads counts the price lists read.
class FakeQuoter : public Quoter {
 public:
  findspot::Quote Quote(const Context&, const auth::Principal*, std::string_view, const CreateInput& in) const override {
    ++loads;
    return priced(in);
  }
  std::vector<QuoteOutcome> QuoteAll(const Context&, const auth::Principal*, std::string_view,
                                     const std::vector<CreateInput>& ins) const override {
    ++loads;
    std::vector<QuoteOutcome> out;
    for (const auto& in : ins) {
      seen.push_back(in);
      if (!in.Lines.empty() && in.Lines[0].SpotID == fail_spot)
        out.push_back({std::nullopt, std::make_exception_ptr(errors::Error("pricing: no price"))});
      else
        out.push_back({priced(in), nullptr});
    }
    return out;
  }

  std::string fail_spot, agreement_spot;
  mutable int loads = 0;
  mutable std::vector<CreateInput> seen;

 private:
  findspot::Quote priced(const CreateInput& in) const {
    findspot::Quote q;
    q.Result.Breakdown.Total = 500 * static_cast<Cents>(in.Lines.size()) * (in.StartsOn == in.EndsOn ? 1 : 2);
    if (!in.Lines.empty() && in.Lines[0].SpotID == agreement_spot)
      q.Result.Breakdown.Discounts.push_back({"agreement:" + in.AgreementID, 100});
    q.Result.Breakdown.Discounts.push_back({"promo:x", 0});
    return q;
  }
};

// Books at total; a different expected total is refused as the booking service does.
class FakeBooker : public Booker {
 public:
  Detail Create(const Context&, const auth::Principal*, std::string_view, const CreateInput& in) const override {
    ++calls;
    if (fail) std::rethrow_exception(fail);
    if (in.ExpectedTotal && *in.ExpectedTotal != total) throw booking::ErrTotalChanged;
    ++created;
    last = in;
    Detail d;
    d.Booking.ID = fmt::format("booking-{}", created);
    d.Booking.Version = 1;
    return d;
  }

  Cents total = 0;
  std::exception_ptr fail;
  mutable int calls = 0, created = 0;
  mutable CreateInput last;
};

}  // namespace velmora::findspot::testing
