#pragma once
// Store rows in the forms of the placement package, which reads no store itself.
#include <utility>

#include "domain/availability/placement.h"
#include "store/mapping.h"

namespace velmora::availability {

inline Spot SpotFromRow(store::Spot row) {
  Spot s;
  s.ID = std::move(row.ID);
  s.ZoneID = std::move(row.ZoneID);
  s.Label = std::move(row.Label);
  s.Row = std::move(row.RowLabel);
  s.Number = row.Number;
  s.Kind = std::move(row.Kind);
  s.Attributes = std::move(row.Attributes);
  s.X = row.X;
  s.Y = row.Y;
  s.OnlineExcluded = row.OnlineExcluded;
  return s;
}

}  // namespace velmora::availability
