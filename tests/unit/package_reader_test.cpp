/*
 * Tests Application::read on packages that EditablePackage builds from the sample application and
 * then changes one or two fields at a time. Each ReadFailure case gives the error kind and, where
 * it is fixed, the exact message. Where a case damages two fields, the error it expects shows
 * which of the two the reader checks first, so the list as a whole fixes the reader's checking
 * order. The AcceptedTest cases make edits the reader must tolerate and expect the unedited sample
 * back. The standalone tests cover an absent host exchange, bytes after the message, two messages
 * in a row, and input that starts at an unaligned address.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "package_fixture.hpp"
#include "support/succeeded.hpp"

namespace qel_package::package_test {
namespace {

using Kind = PackageError::Kind;
using test_support::succeeded;
using Edit = std::function<void(EditablePackage&)>;

// Builds an editable package from app, applies the edit and returns the serialized bytes. The
// default app is the sample, so most cases change only the one thing they test.
Bytes edited(const Edit& edit, const Application& app = sample_application()) {
  EditablePackage package(app);
  edit(package);
  return package.bytes();
}

// Blob 0 of the sample is stored Zstd, blob 1 Raw.
schema::Blob::Builder blob(EditablePackage& package, unsigned index) { return package.root().getBlobs()[index]; }

// Slots in the root struct's pointer section that cases overwrite with pointers of the wrong kind.
// BLOB_DATA_POINTER and HOST_CALL_NAME_POINTER instead index the pointer sections of a Blob and of
// a HostCall.
constexpr unsigned TARGET_POINTER = 1;
constexpr unsigned COMPILER_VERSION_POINTER = 0;
constexpr unsigned BLOBS_POINTER = 2;
constexpr unsigned TILES_POINTER = 3;
constexpr unsigned HOST_EXCHANGE_POINTER = 7;
constexpr unsigned BUILD_DIGEST_POINTER = 9;
constexpr unsigned BLOB_DATA_POINTER = 1;
constexpr unsigned HOST_CALL_NAME_POINTER = 0;

// Messages that several cases share. The test compares them with exact string equality, so they
// must match the reader's wording character for character.
const std::string HEADER = "incompatible package header";
const std::string BLOB_DIGEST = "blob digest mismatch";
const std::string DUPLICATE = "duplicate package blob digest";
const std::string BUILD_DIGEST = "build digest mismatch";

// The sample has three blobs, so the copy of blob `original` lands at index 3 with the same bytes
// and digest. Cases then reach that copy through blob(p, 3).
Application with_duplicate_blob(std::size_t original) {
  Application app = sample_application();
  app.blobs.push_back(app.blobs[original]);
  return app;
}

// Takes the message from Application::validate for the same change made to the model, so the
// reader case checks the validator's own wording instead of a copied string. It calls error()
// without checking first, so the change must make validation fail.
std::string validation_message(const std::function<void(Application&)>& change) {
  Application app = sample_application();
  change(app);
  return app.validate().error().message();
}

// What the library itself says of eight bytes that are no frame, given ample room.
struct ReadFailure {
  std::string name;
  std::function<Bytes()> package;
  Kind kind;
  std::optional<std::string> message;  // none: the message runtime's own description
};

// gtest calls this overload to print a parameter, so a failure shows the case name instead of the
// raw bytes of the std::function.
void PrintTo(const ReadFailure& failure, std::ostream* out) { *out << failure.name; }

// Each case changes the sample in a different way. Where a case damages two fields, the expected
// error belongs to the field the reader must check first.
std::vector<ReadFailure> read_failures() {
  // The byte at index 2 is not valid UTF-8, which is why both Utf8 cases that use it expect "from
  // index 2".
  const std::string not_utf8 = "qe\xFF" "21";
  return {
      {"EmptyInput", [] { return Bytes{}; }, Kind::Capnp, std::nullopt},
      {"NullRoot", [] { return Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }, Kind::Invalid, HEADER},
      {"SchemaVersionThree", [] { return edited([](auto& p) { p.root().setSchemaVersion(3); }); }, Kind::Invalid, HEADER},
      {"VersionCheckedBeforeTarget",
       [] {
         // Version 3 is refused before the target pointer is dereferenced, so the header error
         // wins over the Capnp error that the wrong-kind target alone gives.
         return edited([](auto& p) {
           p.root().setSchemaVersion(3);
           store_wrong_kind(p.root_pointer(TARGET_POINTER));
         });
       },
       Kind::Invalid, HEADER},
      {"TargetWrongKind", [] { return edited([](auto& p) { store_wrong_kind(p.root_pointer(TARGET_POINTER)); }); },
       Kind::Capnp, std::nullopt},
      {"TargetNotUtf8BeforeBaseAndSize",
       [=] {
         // Base and size are set to 0 as well. The Utf8 error shows that the target text is
         // decoded before base and size are compared with the expected header values.
         return edited([=](auto& p) {
           p.root().setTarget(not_utf8);
           p.root().setTileMemoryBase(0);
           p.root().setTileMemorySize(0);
         });
       },
       Kind::Utf8, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"TargetInOtherCase", [] { return edited([](auto& p) { p.root().setTarget("QEL21"); }); }, Kind::Invalid, HEADER},
      {"TargetAbsent", [] { return edited([](auto& p) { p.root().disownTarget(); }); }, Kind::Invalid, HEADER},
      {"TileMemoryBase", [] { return edited([](auto& p) { p.root().setTileMemoryBase(0x4c001); }); }, Kind::Invalid, HEADER},
      {"TileMemorySize", [] { return edited([](auto& p) { p.root().setTileMemorySize(0x9c001); }); }, Kind::Invalid, HEADER},
      {"CompilerVersionWrongKind",
       [] { return edited([](auto& p) { store_wrong_kind(p.root_pointer(COMPILER_VERSION_POINTER)); }); }, Kind::Capnp,
       std::nullopt},
      {"CompilerVersionNotUtf8", [=] { return edited([=](auto& p) { p.root().setCompilerVersion(not_utf8); }); },
       Kind::Utf8, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"BlobsWrongKind", [] { return edited([](auto& p) { store_wrong_kind(p.root_pointer(BLOBS_POINTER)); }); },
       Kind::Capnp, std::nullopt},
      {"CodecTwo", [] { return edited([](auto& p) { blob(p, 1).setCodec(static_cast<schema::BlobCodec>(2)); }); },
       Kind::SchemaEnum, "enum value 2 is not in the schema"},
      {"DataCheckedBeforeCodec",
       [] {
         // Codec 2 is outside the enum, and the blob's data pointer has the wrong kind. The Capnp
         // error shows that the data pointer is read before the codec value is checked.
         return edited([](auto& p) {
           blob(p, 1).setCodec(static_cast<schema::BlobCodec>(2));
           store_wrong_kind(capnp::toAny(blob(p, 1)).getPointerSection()[BLOB_DATA_POINTER]);
         });
       },
       Kind::Capnp, std::nullopt},
      {"CodecCheckedBeforeDecoding",
       [] {
         // Codec 7 together with eight bytes that are no frame. The enum error shows that the
         // codec is checked before any decompression is tried.
         return edited([](auto& p) {
           blob(p, 0).setCodec(static_cast<schema::BlobCodec>(7));
           blob(p, 0).setData(as_data(Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
         });
       },
       Kind::SchemaEnum, "enum value 7 is not in the schema"},
      {"ZstdSizeOneShort", [] { return edited([](auto& p) { blob(p, 0).setUncompressedSize(64 * 1024 - 1); }); },
       Kind::Io, ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)},
      {"CorruptFrameBeforeDigest",
       [] {
         // Both the data and the digest are replaced. The decompressor's prefix error shows that
         // decoding runs before the digest is compared.
         return edited([](auto& p) {
           blob(p, 0).setData(as_data(Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
           blob(p, 0).setSha256(as_data(Bytes(32, 0)));
         });
       },
       Kind::Io, ZSTD_getErrorString(ZSTD_error_prefix_unknown)},
      {"FrameClaimingHugeContent",
       [] {
         // A single-segment frame declaring 2^40 bytes of content that holds one 4-byte RLE block.
         const Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0, 0, 1, 0, 0, 0x23, 0, 0, 0x41};
         // Even with the recorded uncompressed size raised to 2^62, the reader must refuse this
         // frame with an Io error. The message is left open because it comes from the
         // decompressor.
         return edited([=](auto& p) {
           blob(p, 0).setData(as_data(frame));
           blob(p, 0).setUncompressedSize(std::uint64_t{1} << 62);
         });
       },
       Kind::Io, std::nullopt},
      {"FrameCutInItsSecondBlock",
       [] {
         // Two RLE blocks of 300 bytes each; the second block's byte is missing.
         const Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x62, 0x09, 0x00, 0x41, 0x63, 0x09, 0x00};
         // The recorded 600 is exactly two blocks of 300, so the only fault left is the missing
         // byte, which zstd reports as a wrong source size.
         return edited([=](auto& p) {
           blob(p, 0).setData(as_data(frame));
           blob(p, 0).setUncompressedSize(600);
         });
       },
       Kind::Io, ZSTD_getErrorString(ZSTD_error_srcSize_wrong)},
      {"FrameHoldingMoreThanItsHeaderDeclares",
       [] {
         // Declares 256 bytes of content and holds one RLE block of 300.
         const Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0x40, 0x00, 0x00, 0x00, 0x63, 0x09, 0x00, 0x41};
         // The 1000 bytes of room exceed the 300 the block produces, so the failure is not a
         // destination that is too small. It is the block holding more than the header declared.
         return edited([=](auto& p) {
           blob(p, 0).setData(as_data(frame));
           blob(p, 0).setUncompressedSize(1000);
         });
       },
       Kind::Io, ZSTD_getErrorString(ZSTD_error_corruption_detected)},
      {"DigestOf31Bytes", [] { return edited([](auto& p) { blob(p, 1).setSha256(as_data(Bytes(31, 0))); }); },
       Kind::Invalid, BLOB_DIGEST},
      {"DigestOf33Bytes",
       [] {
         // The first 32 bytes are the stored, correct digest, so only the 33rd byte, and with it
         // the length, is wrong.
         return edited([](auto& p) {
           Bytes digest(33, 0);
           const auto stored = blob(p, 1).asReader().getSha256();
           std::copy(stored.begin(), stored.end(), digest.begin());
           blob(p, 1).setSha256(as_data(digest));
         });
       },
       Kind::Invalid, BLOB_DIGEST},
      {"DigestAbsent", [] { return edited([](auto& p) { blob(p, 2).disownSha256(); }); }, Kind::Invalid, BLOB_DIGEST},
      {"DigestByteWrong", [] { return edited([](auto& p) { blob(p, 2).getSha256()[31] ^= 1; }); }, Kind::Invalid,
       BLOB_DIGEST},
      {"DuplicateRawBlobs", [] { return edited([](auto&) {}, with_duplicate_blob(1)); }, Kind::Invalid, DUPLICATE},
      {"DuplicateZstdBlobs", [] { return edited([](auto&) {}, with_duplicate_blob(0)); }, Kind::Invalid, DUPLICATE},
      {"DuplicateZstdThenRaw",
       [] {
         // Blob 3 copies Zstd blob 0. Storing it Raw with 64 KiB of zeros, the content of the
         // sample's first blob, keeps its digest correct. The duplicate must therefore be found by
         // digest, across two codecs.
         return edited(
             [](auto& p) {
               blob(p, 3).setCodec(schema::BlobCodec::RAW);
               blob(p, 3).setData(as_data(Bytes(64 * 1024, 0)));
             },
             with_duplicate_blob(0));
       },
       Kind::Invalid, DUPLICATE},
      {"DigestCheckedBeforeDuplicate",
       [] { return edited([](auto& p) { blob(p, 3).getSha256()[0] ^= 1; }, with_duplicate_blob(1)); }, Kind::Invalid,
       BLOB_DIGEST},
      {"TilesWrongKind", [] { return edited([](auto& p) { store_wrong_kind(p.root_pointer(TILES_POINTER)); }); },
       Kind::Capnp, std::nullopt},
      {"ZeroSizedTileElements",
       [] {
         // Elements with no data words and no pointers take no space in the message, so 2^28 of
         // them fit. Only the reader's budget stops it from building that many tiles.
         return edited([](auto& p) { p.root_pointer(TILES_POINTER).initAsListOfAnyStruct(0, 0, 1U << 28); });
       },
       Kind::Capnp, "message declares more content than its size allows (read budget exhausted)"},
      {"BindingNameNotUtf8", [] { return edited([](auto& p) { p.root().getWeights()[0].setName("w\xC3"); }); },
       Kind::Utf8, "incomplete utf-8 byte sequence from index 1"},
      {"HostExchangeWrongKind",
       [] { return edited([](auto& p) { p.root_pointer(HOST_EXCHANGE_POINTER).initAsAnyList(capnp::ElementSize::BYTE, 3); }); },
       Kind::Capnp, std::nullopt},
      {"HostCallNameWrongKind",
       [] {
         // Only the first host call's name pointer changes, so the error can only come from
         // reading the calls list.
         return edited([](auto& p) {
           auto call = p.root().getHostExchange().getCalls()[0];
           store_wrong_kind(capnp::toAny(call).getPointerSection()[HOST_CALL_NAME_POINTER]);
         });
       },
       Kind::Capnp, std::nullopt},
      {"EntryPointNameNotUtf8", [] { return edited([](auto& p) { p.root().getEntryPoints()[0].setName("\xED\xA0\x80"); }); },
       Kind::Utf8, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"LargestBlobIndexIsRefusedByValidation",
       [] { return edited([](auto& p) { p.root().getTiles()[0].getSegments()[0].setBlobIndex(0xFFFFFFFF); }); },
       Kind::Invalid, validation_message([](Application& app) { app.tiles[0].segments[0].blob = 0xFFFFFFFF; })},
      {"StructuralRuleBeforeBuildDigest",
       [] {
         // No tiles and no build digest. The validation error shows that the structural rules run
         // before the build digest is compared.
         return edited([](auto& p) {
           p.root().initTiles(0);
           p.root().disownBuildDigest();
         });
       },
       Kind::Invalid, "application has no tiles"},
      {"BuildDigestAbsent", [] { return edited([](auto& p) { p.root().disownBuildDigest(); }); }, Kind::Invalid,
       BUILD_DIGEST},
      {"BuildDigestByteWrong", [] { return edited([](auto& p) { p.root().getBuildDigest()[5] ^= 0x80; }); },
       Kind::Invalid, BUILD_DIGEST},
      {"BuildDigestOf33Bytes",
       [] {
         // As with the blob digest, the stored 32 bytes are kept and a zero byte is appended, so
         // only the length differs.
         return edited([](auto& p) {
           Bytes digest(33, 0);
           const auto stored = p.root().asReader().getBuildDigest();
           std::copy(stored.begin(), stored.end(), digest.begin());
           p.root().setBuildDigest(as_data(digest));
         });
       },
       Kind::Invalid, BUILD_DIGEST},
      {"BuildDigestWrongKind",
       [] { return edited([](auto& p) { store_wrong_kind(p.root_pointer(BUILD_DIGEST_POINTER)); }); }, Kind::Capnp,
       std::nullopt},
  };
}

// One instance per entry of read_failures(), named through the lambda at the instantiation.
class ReadFailureTest : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(ReadFailureTest, ReportsTheFirstFailureInReadingOrder) {
  const auto& failure = GetParam();
  const Bytes package = failure.package();
  const auto result = Application::read(package);
  // result.value() is streamed only when the assertion fails, that is, when the read succeeded, so
  // the call is valid at that point.
  ASSERT_FALSE(result.has_value()) << result.value();
  EXPECT_EQ(result.error().kind(), failure.kind) << result.error();
  if (failure.message) {
    EXPECT_EQ(result.error().message(), *failure.message) << result.error();
  } else {
    // For cases that fix no message, the text is left to the library but must not be empty.
    EXPECT_FALSE(result.error().message().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Packages, ReadFailureTest, ::testing::ValuesIn(read_failures()),
                         [](const auto& info) { return info.param.name; });

// An edit to the stored package that must not change the application read back.
struct Accepted {
  std::string name;
  Edit edit;
};

void PrintTo(const Accepted& accepted, std::ostream* out) { *out << accepted.name; }

// Frame of the sample's first blob without a recorded content size.
Bytes frame_without_content_size() {
  // 64 KiB of zeros, the same content as the sample's first blob, so its digest still matches.
  const Bytes zeros(64 * 1024, 0);
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  // A contentSizeFlag of 0 leaves the size out of the frame header, so the reader must decode
  // without knowing the size in advance. setParameter returns 0 on success.
  EXPECT_EQ(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 0), 0U);
  // ZSTD_compressBound is the largest frame this input can need, so compress2 cannot run out of
  // room. The resize then trims the buffer to the bytes actually written.
  Bytes frame(ZSTD_compressBound(zeros.size()));
  const std::size_t size = ZSTD_compress2(context.get(), frame.data(), frame.size(), zeros.data(), zeros.size());
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(size);
  return frame;
}

class AcceptedTest : public ::testing::TestWithParam<Accepted> {};

// The result is compared with the unedited sample. Every edit must therefore leave no trace in the
// model: the stored codec and uncompressed size do not appear in what read returns.
TEST_P(AcceptedTest, ReadsAsTheApplicationWritten) {
  const Application app = sample_application();
  const auto result = Application::read(edited(GetParam().edit, app));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, app);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, AcceptedTest,
    ::testing::Values(
        Accepted{"Unchanged", [](auto&) {}},
        Accepted{"RawBlobWithZeroUncompressedSize", [](auto& p) { blob(p, 1).setUncompressedSize(0); }},
        Accepted{"RawBlobWithHugeUncompressedSize", [](auto& p) { blob(p, 1).setUncompressedSize(~std::uint64_t{0}); }},
        Accepted{"ZstdBlobWithLargerUncompressedSize", [](auto& p) { blob(p, 0).setUncompressedSize(64 * 1024 + 1); }},
        Accepted{"ZstdBlobWithUncompressedSizeTwoToThe62",
                 [](auto& p) { blob(p, 0).setUncompressedSize(std::uint64_t{1} << 62); }},
        Accepted{"FrameWithoutContentSizeAndHugeUncompressedSize",
                 [](auto& p) {
                   // Unlike FrameClaimingHugeContent, this frame declares no size and is valid, so
                   // the 2^62 recorded size only has to be tolerated.
                   blob(p, 0).setData(as_data(frame_without_content_size()));
                   blob(p, 0).setUncompressedSize(std::uint64_t{1} << 62);
                 }},
        Accepted{"RawBlobStoredAsZstdTwin",
                 [](auto& p) {
                   // Blob 0 is stored Raw with its plain content, and its digest still matches.
                   blob(p, 0).setCodec(schema::BlobCodec::RAW);
                   blob(p, 0).setData(as_data(Bytes(64 * 1024, 0)));
                 }}),
    [](const auto& info) { return info.param.name; });

TEST(PackageReader, AbsentHostExchangeReadsAsDefaults) {
  Application app = sample_application();
  // The expected model resets host_exchange, since an absent field must read as a
  // default-constructed HostExchange.
  app.host_exchange = HostExchange{};
  const auto result = Application::read(edited([](auto& p) { p.root().disownHostExchange(); }, app));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, app);
}

TEST(PackageReader, IgnoresBytesAfterTheMessage) {
  const Application app = sample_application();
  Bytes package = write_package(app);
  package.insert(package.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 2});
  const auto result = Application::read(package);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, app);
}

TEST(PackageReader, ReadsTheFirstOfTwoMessages) {
  const Application first = sample_application();
  Application second = sample_application();
  second.compiler_version = "second";
  Bytes package = write_package(first);
  // The second write appends after the first, so the buffer holds two messages back to back.
  ASSERT_TRUE(succeeded(second.write(package)));
  const auto result = Application::read(package);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, first);
}

TEST(PackageReader, ReadsFromAnUnalignedAddress) {
  const Application app = sample_application();
  // One leading byte, then subspan(1), so the message starts at an odd address.
  Bytes shifted = {0};
  const Bytes package = write_package(app);
  shifted.insert(shifted.end(), package.begin(), package.end());
  const auto result = Application::read(std::span<const std::uint8_t>(shifted).subspan(1));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, app);
}

}  // namespace
}  // namespace qel_package::package_test
