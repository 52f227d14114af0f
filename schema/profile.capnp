@0xe29ba57204782690;
# The execution-cycle profile: one message whose root is Profile.
#
# Layout rules this file relies on: the fields of every struct are declared in ordinal order,
# so the standard layout puts each one at a fixed place that writers and readers share
# (Profile: schemaVersion bytes 0-3, clockHz bytes 8-15; ProfileStep: kind is the 16-bit
# slot 6, bytes 12-13, in the hole left after epoch). Never reorder, renumber or insert fields.
# Every default is zero, false or empty, so a missing or short struct reads as zeros.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qel_package::profile_capnp");

enum StepKind {
  exchange @0;
  compute @1;
  synchronization @2;
  idle @3;
}

struct ProfileStep {
  localIndex @0 :UInt32;
  phase @1 :UInt32;
  epoch @2 :UInt32;
  operation @3 :Text;
  kind @4 :StepKind;
  kernel @5 :Text;
  metadata @6 :List(MetadataEntry);
}

struct MetadataEntry {
  name @0 :Text;
  value @1 :Text;
}

struct CycleSample {
  step @0 :ProfileStep;
  startCycle @1 :UInt32;
  endCycle @2 :UInt32;
}

struct TileProfile {
  physicalTile @0 :UInt32;
  samples @1 :List(CycleSample);
}

struct Profile {
  schemaVersion @0 :UInt32;
  clockHz @1 :UInt64;
  tiles @2 :List(TileProfile);
}
