#pragma once
// 128-bit integers for exact intermediate products (money, durations).
namespace velmora {
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;
}  // namespace velmora
