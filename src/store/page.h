#pragma once
// Keyset pages with opaque cursors.
#include <string>
#include <string_view>
#include <vector>

namespace velmora::store {

template <class T>
struct Page {
  std::vector<T> Items;    // empty when none, never null
  std::string NextCursor;  // empty when there is no further page
};

// Unpadded base64url of "id:" + id.
std::string EncodeCursor(std::string_view id);
// Empty -> empty id (the first page). Otherwise the text must be unpadded base64url of 4 to 64
// bytes beginning with "id:", else ErrInvalidCursor (bare). Answers the bytes after "id:".
std::string DecodeCursor(std::string_view cursor);

// The standard keyset cut: rows holds up to limit + 1 rows read after the cursor; a surplus row
// is dropped and the next cursor made from the last kept row's id.
template <class T, class IdOf>
Page<T> MakePage(std::vector<T> rows, std::size_t limit, IdOf idOf) {
  Page<T> page;
  if (rows.size() > limit) {
    rows.resize(limit);
    if (!rows.empty()) page.NextCursor = EncodeCursor(idOf(rows.back()));
  }
  page.Items = std::move(rows);
  return page;
}

}  // namespace velmora::store
