# The application package: one message whose root is Application.
#
# Readers and writers agree on field places, not on ordinals: each struct's fields are declared
# in ordinal order so that the standard layout puts every field at its fixed slot or pointer
# index. Adding, removing or reordering a field moves others; do not. Every default is zero,
# empty or absent, except HostCall.invocations, whose default of 1 means it is stored XOR 1.

@0xce7b42c3f73a882a;

$import "/capnp/c++.capnp".namespace("qel_package::application_capnp");

struct Application {
  # Data section 2 words (bytes 12-15 unused), 11 pointers.
  schemaVersion @0 :UInt32;                         # bytes 0-3
  compilerVersion @1 :Text;                         # pointer 0
  target @2 :Text;                                  # pointer 1
  tileMemoryBase @3 :UInt32;                        # bytes 4-7
  tileMemorySize @4 :UInt32;                        # bytes 8-11
  blobs @5 :List(Blob);                             # pointer 2
  tiles @6 :List(TileImage);                        # pointer 3
  inputs @7 :List(Binding);                         # pointer 4
  outputs @8 :List(Binding);                        # pointer 5
  weights @9 :List(Binding);                        # pointer 6
  hostExchange @10 :HostExchange;                   # pointer 7
  entryPoints @11 :List(EntryPoint);                # pointer 8
  buildDigest @12 :Data;                            # pointer 9
  deviceConfigWrites @13 :List(DeviceConfigWrite);  # pointer 10
}

enum BlobCodec {
  raw @0;   # data holds the blob's bytes as they are
  zstd @1;  # data holds one zstd frame that decodes to the blob's bytes
}

struct Blob {
  # Data section 2 words (bytes 10-15 unused), 2 pointers.
  sha256 @0 :Data;              # pointer 0
  uncompressedSize @1 :UInt64;  # bytes 0-7
  codec @2 :BlobCodec;          # bytes 8-9
  data @3 :Data;                # pointer 1
}

struct TileImage {
  # Data section 2 words, 1 pointer.
  physicalTile @0 :UInt32;       # bytes 0-3
  entryPoint @1 :UInt32;         # bytes 4-7
  segments @2 :List(Segment);    # pointer 0
  commandAddress @3 :UInt32;     # bytes 8-11
  diagnosticAddress @4 :UInt32;  # bytes 12-15
}

struct Segment {
  # Data section 4 words (bytes 28-31 unused), no pointers. fileSize fills the hole that the
  # aligned 64-bit blobOffset leaves at bytes 12-15.
  address @0 :UInt32;     # bytes 0-3
  memorySize @1 :UInt32;  # bytes 4-7
  blobIndex @2 :UInt32;   # bytes 8-11
  blobOffset @3 :UInt64;  # bytes 16-23
  fileSize @4 :UInt32;    # bytes 12-15
  flags @5 :UInt32;       # bytes 24-27
}

struct Binding {
  # No data section, 4 pointers.
  name @0 :Text;                 # pointer 0
  dtype @1 :Text;                # pointer 1
  shape @2 :List(UInt32);        # pointer 2
  slices @3 :List(RegionSlice);  # pointer 3
}

struct RegionSlice {
  # Data section 3 words, no pointers.
  tile @0 :UInt32;         # bytes 0-3
  tileAddress @1 :UInt32;  # bytes 4-7
  fileOffset @2 :UInt64;   # bytes 8-15
  size @3 :UInt64;         # bytes 16-23
}

struct HostExchange {
  # Data section 2 words, 3 pointers.
  startupMark @0 :UInt32;         # bytes 0-3
  commandPage @1 :UInt32;         # bytes 4-7
  commandOffset @2 :UInt64;       # bytes 8-15
  pages @3 :List(HostPage);       # pointer 0
  attachOrder @4 :List(UInt32);   # pointer 1
  calls @5 :List(HostCall);       # pointer 2
}

struct HostPage {
  # Data section 2 words (bytes 4-7 unused), no pointers.
  index @0 :UInt32;  # bytes 0-3
  size @1 :UInt64;   # bytes 8-15
}

struct HostCall {
  # Data section 2 words (bytes 12-15 unused), 5 pointers.
  name @0 :Text;                     # pointer 0
  command @1 :UInt32;                # bytes 0-3
  phases @2 :UInt32;                 # bytes 4-7
  inputs @3 :List(HostSlice);        # pointer 1
  outputs @4 :List(HostSlice);       # pointer 2
  invocations @5 :UInt32 = 1;        # bytes 8-11, stored XOR 1
  inputBatchEnds @6 :List(UInt32);   # pointer 3
  outputBatchEnds @7 :List(UInt32);  # pointer 4
}

struct HostSlice {
  # Data section 4 words (bytes 4-7 unused), no pointers.
  page @0 :UInt32;        # bytes 0-3
  pageOffset @1 :UInt64;  # bytes 8-15
  fileOffset @2 :UInt64;  # bytes 16-23
  size @3 :UInt64;        # bytes 24-31
}

struct EntryPoint {
  # Data section 1 word, 1 pointer.
  name @0 :Text;             # pointer 0
  command @1 :UInt32;        # bytes 0-3
  externalSyncs @2 :UInt32;  # bytes 4-7
}

struct DeviceConfigWrite {
  # Data section 1 word, no pointers.
  offset @0 :UInt32;  # bytes 0-3
  value @1 :UInt32;   # bytes 4-7
}
