@0xb291124f75408f2a;
# The memory profile: one message whose root is MemoryProfile.
#
# Layout rules this file relies on: the fields of every struct are declared in ordinal order,
# so the standard layout puts each one at a fixed place that writers and readers share
# (MemoryRegion: hasTensor is bit 64, tensor bytes 16-23, liveFrom 24-31, liveUntil 32-39).
# Never reorder, renumber or insert fields. Every default is zero, false or empty, so a
# missing or short struct reads as zeros. Tile numbers are 32 bits here and 16 bits in the
# model: the reader narrows them with a check.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qel_package::memory_profile_capnp");

struct MemoryRegion {
  address @0 :UInt32;
  size @1 :UInt32;
  category @2 :Text;
  name @3 :Text;
  hasTensor @4 :Bool;  # tensor holds an identifier only when this is true
  tensor @5 :UInt64;
  liveFrom @6 :UInt64;
  liveUntil @7 :UInt64;
}

struct TileMemory {
  logicalTile @0 :UInt32;
  physicalTile @1 :UInt32;
  regions @2 :List(MemoryRegion);
}

struct MemoryProfile {
  schemaVersion @0 :UInt32;
  memoryBase @1 :UInt32;
  memorySize @2 :UInt32;
  tiles @3 :List(TileMemory);
}
