/*
 * Checks the Application model: its defaults, its equality and its blob store. add_blob hashes the
 * bytes with SHA-256 and looks the digest up in blob_indices, then either returns the existing
 * index or appends a new blob. Tests that edit blobs directly show how the list and the map can
 * diverge and how add_blob behaves then. The text form produced by hex_digest is checked last.
 */
#include <gtest/gtest.h>

#include "qel_package/application.hpp"
#include "sha256.hpp"

namespace qel_package {
namespace {

TEST(Model, DefaultApplication) {
  const Application application;
  EXPECT_EQ(application.compiler_version, "0.1.0");
  EXPECT_TRUE(application.blobs.empty());
  EXPECT_TRUE(application.tiles.empty());
  EXPECT_EQ(application.host_exchange, HostExchange{});
  EXPECT_TRUE(application.blob_indices().empty());
  EXPECT_EQ(Application{}, Application{});

  Application other;
  other.compiler_version = "0.1.1";
  EXPECT_NE(Application{}, other);
}

TEST(Model, HostCallDefaultsToOneInvocationAndZeroIsAValue) {
  HostCall call;
  // A fresh call counts one invocation, and zero is a distinct value rather than an alias for the
  // default.
  EXPECT_EQ(call.invocations, 1u);
  call.invocations = 0;
  EXPECT_NE(call, HostCall{});
}

TEST(Model, SegmentCopyEqualsOriginal) {
  const Segment segment{0x4c000, 64, 1, 8, 32, 5};
  const Segment copy = segment;
  EXPECT_EQ(copy, segment);
}

TEST(BlobStore, SameBytesTwiceGiveOneBlob) {
  Application application;
  EXPECT_EQ(application.add_blob({1, 2, 3, 4}), 0u);
  EXPECT_EQ(application.add_blob({1, 2, 3, 4}), 0u);
  ASSERT_EQ(application.blobs.size(), 1u);
  EXPECT_EQ(application.blobs[0].bytes, (Bytes{1, 2, 3, 4}));
  // The digest is the SHA-256 of the first copy's bytes; the second call finds it in blob_indices
  // and adds nothing.
  EXPECT_EQ(hex_digest(application.blobs[0].digest),
            "9f64a747e1b97f131fabb6b447296c9b6f0201e79fb3c5356e6c77e89b6a806a");
  EXPECT_EQ(application.blob_indices().size(), 1u);
  EXPECT_EQ(application.blob_indices().at(application.blobs[0].digest), 0u);
}

TEST(BlobStore, DifferentBytesGetConsecutiveIndices) {
  Application application;
  // Indices follow the order of first appearance, and a repeat returns the earlier index.
  EXPECT_EQ(application.add_blob({1}), 0u);
  EXPECT_EQ(application.add_blob({2}), 1u);
  EXPECT_EQ(application.add_blob({1}), 0u);
  EXPECT_EQ(application.blobs.size(), 2u);
  EXPECT_EQ(application.blob_indices().at(application.blobs[1].digest), 1u);
}

TEST(BlobStore, EmptyBytesAreAValidBlob) {
  Application application;
  EXPECT_EQ(application.add_blob({}), 0u);
  EXPECT_EQ(application.add_blob({}), 0u);
  ASSERT_EQ(application.blobs.size(), 1u);
  EXPECT_TRUE(application.blobs[0].bytes.empty());
  // This is the well-known SHA-256 of empty input; empty bytes are stored and deduplicated like
  // any other bytes.
  EXPECT_EQ(hex_digest(application.blobs[0].digest),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BlobStore, BlobAppendedDirectlyIsNotMapped) {
  Application application;
  const Bytes bytes{9, 9};
  // Pushed without add_blob, this blob has no entry in blob_indices, so add_blob appends a
  // duplicate at index 1.
  application.blobs.push_back(Blob{sha256::of(bytes), bytes});
  EXPECT_EQ(application.add_blob(bytes), 1u);
  ASSERT_EQ(application.blobs.size(), 2u);
  EXPECT_EQ(application.blobs[0].digest, application.blobs[1].digest);
}

// add_blob finds a blob by the digest it holds, not by its bytes.
TEST(BlobStore, BlobChangedByHandKeepsItsEntry) {
  Application application;
  ASSERT_EQ(application.add_blob({1, 2, 3, 4}), 0u);
  // Only the bytes change; the stored digest and its map entry still describe {1, 2, 3, 4}, so the
  // next call matches them.
  application.blobs[0].bytes = {9, 9, 9, 9};
  EXPECT_EQ(application.add_blob({1, 2, 3, 4}), 0u);
  ASSERT_EQ(application.blobs.size(), 1u);
  EXPECT_EQ(application.blobs[0].bytes, (Bytes{9, 9, 9, 9}));
  EXPECT_EQ(application.blobs[0].digest, sha256::of(Bytes{1, 2, 3, 4}));
}

TEST(BlobStore, EmptiedBlobListNeverYieldsADanglingIndex) {
  Application application;
  application.add_blob({1, 2});
  // The map still holds index 0 for these bytes. add_blob ends with the bytes stored again at
  // index 0 rather than returning an index into the empty list.
  application.blobs.clear();
  EXPECT_EQ(application.add_blob({1, 2}), 0u);
  ASSERT_EQ(application.blobs.size(), 1u);
  EXPECT_EQ(application.blobs[0].bytes, (Bytes{1, 2}));
}

TEST(Model, EqualityIncludesBlobIndicesButTheDigestDoesNot) {
  Application mapped;
  mapped.add_blob({1, 2, 3});
  Application unmapped;
  unmapped.blobs = mapped.blobs;
  // Copying the blobs without the map makes the two applications unequal, yet build_digest gives
  // the same value for both, so build_digest does not cover blob_indices.
  EXPECT_NE(mapped, unmapped);
  EXPECT_EQ(mapped.build_digest(), unmapped.build_digest());
}

TEST(HexDigest, LowerCaseHighNibbleFirst) {
  // Each byte becomes two lower-case hex digits, high nibble first: 0xab gives "ab" at the start
  // and 0x0f gives "0f" at the end.
  EXPECT_EQ(hex_digest(Digest{}), std::string(64, '0'));
  Digest digest{};
  digest[0] = 0xab;
  digest[31] = 0x0f;
  const auto text = hex_digest(digest);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 2), "ab");
  EXPECT_EQ(text.substr(62), "0f");
}

}  // namespace
}  // namespace qel_package
