// Application::read: one package message back into an Application, checked on the way.
// The reading order below is the order in which failures are reported.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <capnp/list.h>

#include "application.capnp.h"
#include "blob_decoding.hpp"
#include "conversions.hpp"
#include "framing.hpp"
#include "message_fields.hpp"
#include "log_emit.hpp"
#include "qel_package/application.hpp"
#include "qel_package/constants.hpp"
#include "sha256.hpp"
#include "try.hpp"
#include "validate.hpp"

namespace qel_package {

namespace {

namespace schema = application_capnp;

// The number of codecs decode_blob accepts. check_enumerant compares the stored codec against it
// before any decoder is chosen, and every accepted value other than RAW is decoded as zstd.
constexpr std::uint16_t BLOB_CODEC_COUNT = 2;

// What one blob's entry in blob_indices holds: a node of the digest, its position, the cached
// hash and the link (64 bytes in malloc's blocks), and its bucket slot with room to spare.
constexpr std::uint64_t BLOB_INDEX_ENTRY_BYTES = 80;
// What an honest blob takes in the message besides its data, at the least: its two pointers
// (its data words may all be left out) and its 32-byte digest.
constexpr std::uint64_t HONEST_BLOB_BYTES = 48;
// Per blob, the read charges one Blob record and one index entry. For the smallest honest blob,
// those charges must fit within what its 48 message bytes allow, so a package made only of tiny
// blobs is never refused by the budget.
static_assert(sizeof(Blob) + BLOB_INDEX_ENTRY_BYTES <= framing::ReadBudget::BYTES_PER_MESSAGE_BYTE * HONEST_BLOB_BYTES,
              "an honest package of blobs would exhaust the read budget");

// Sizes are compared first, so std::equal never reads past a shorter stored value. A stored digest
// of any other length, including an empty one, compares unequal.
bool equals_digest(capnp::Data::Reader stored, const Digest& digest) {
  return stored.size() == digest.size() && std::equal(digest.begin(), digest.end(), stored.begin());
}

}  // namespace

// Holds the state of one read: the budget of the message being read, the decoder that shares it,
// and the Application being filled. A new reader is made inside each read_message callback and is
// used once.
class PackageReader {
 public:
  // max_decoded_blob_bytes: none for the default of the message's size.
  [[nodiscard]] static Result<Application> read(std::span<const std::uint8_t> input,
                                                std::optional<std::uint64_t> max_decoded_blob_bytes);

 private:
  // The decoder's limit on decoded bytes is the caller's cap if one was given; otherwise it is
  // DecodedLimit::for_message of the message size.
  PackageReader(framing::ReadBudget& budget, std::optional<std::uint64_t> max_decoded_blob_bytes)
      : budget_(budget),
        blob_decoder_(budget.message_bytes(), max_decoded_blob_bytes
                                                  ? blob_decoding::DecodedLimit(*max_decoded_blob_bytes)
                                                  : blob_decoding::DecodedLimit::for_message(budget.message_bytes())) {}

  // Reads every part in stored order, then checks the whole. The first failure returns at once,
  // and the partly filled application_ is dropped with the reader.
  Result<Application> read_application(schema::Application::Reader root);
  Result<void> check_header(schema::Application::Reader root);
  // Fills application_.blobs and application_.blob_indices_ directly instead of returning them, so
  // later steps see the blobs in place.
  Result<void> read_blobs(capnp::List<schema::Blob>::Reader blobs);
  // index is the blob's position in the stored list, handed on to the zstd decoder.
  Result<Bytes> decode_blob(schema::Blob::Reader blob, capnp::Data::Reader data, std::uint64_t index);
  Result<std::vector<TileImage>> read_tiles(capnp::List<schema::TileImage>::Reader tiles);
  Result<std::vector<Binding>> read_bindings(capnp::List<schema::Binding>::Reader bindings);
  Result<HostExchange> read_host_exchange(schema::HostExchange::Reader host);
  Result<HostCall> read_host_call(schema::HostCall::Reader call);
  Result<std::vector<HostSlice>> read_host_slices(capnp::List<schema::HostSlice>::Reader slices);
  Result<std::vector<std::uint32_t>> read_u32_list(capnp::List<std::uint32_t>::Reader list);

  // Maps each element of a list in stored order, after charging the whole list to the budget.
  // map returns either the record or a Result of it.
  template <class Record, class List, class Map>
  Result<std::vector<Record>> map_list(List list, Map map);

  // Owned by read_message. The reader lives only inside its callback, so this reference never
  // outlives the budget.
  framing::ReadBudget& budget_;
  blob_decoding::BlobDecoder blob_decoder_;
  // Built up member by member, then moved out once at the end of read_application.
  Application application_;
};

// Every call makes a fresh reader and budget, so nothing carries over from one read to the next.
Result<Application> PackageReader::read(std::span<const std::uint8_t> input,
                                        std::optional<std::uint64_t> max_decoded_blob_bytes) {
  if (log::enabled(log::Level::Info)) log::emit(log::Level::Info, "reading application package", {});
  // read_message supplies the root and the budget for this message; whatever the reader returns is
  // the read's result.
  return framing::read_message<schema::Application>(input, [&](schema::Application::Reader root, framing::ReadBudget& budget) {
    return PackageReader(budget, max_decoded_blob_bytes).read_application(root);
  });
}

// Blobs are read before tiles, bindings and the host exchange. Blob indices in segments are only
// taken as stored here; the whole application is checked together after every list is in.
Result<Application> PackageReader::read_application(schema::Application::Reader root) {
  QEL_TRY(check_header(root));
  // The compiler version is the first text read after the header, which matches the first text
  // check_texts checks on the writing side.
  QEL_ASSIGN_OR_RETURN(application_.compiler_version, framing::read_text(root.getCompilerVersion(), budget_));
  QEL_TRY(read_blobs(root.getBlobs()));
  QEL_ASSIGN_OR_RETURN(application_.tiles, read_tiles(root.getTiles()));
  QEL_ASSIGN_OR_RETURN(application_.inputs, read_bindings(root.getInputs()));
  QEL_ASSIGN_OR_RETURN(application_.outputs, read_bindings(root.getOutputs()));
  QEL_ASSIGN_OR_RETURN(application_.weights, read_bindings(root.getWeights()));
  QEL_ASSIGN_OR_RETURN(application_.host_exchange, read_host_exchange(root.getHostExchange()));
  QEL_ASSIGN_OR_RETURN(application_.entry_points,
                       map_list<EntryPoint>(root.getEntryPoints(), [&](schema::EntryPoint::Reader entry) -> Result<EntryPoint> {
                         EntryPoint entry_point;
                         QEL_ASSIGN_OR_RETURN(entry_point.name, framing::read_text(entry.getName(), budget_));
                         entry_point.command = entry.getCommand();
                         entry_point.external_syncs = entry.getExternalSyncs();
                         return entry_point;
                       }));
  QEL_ASSIGN_OR_RETURN(application_.device_config_writes,
                       map_list<DeviceConfigWrite>(root.getDeviceConfigWrites(), [](schema::DeviceConfigWrite::Reader write) {
                         return DeviceConfigWrite{write.getOffset(), write.getValue()};
                       }));
  // The validation's own working memory is charged before validate runs, so a package whose check
  // would need more than the budget allows is refused before the check starts.
  QEL_TRY(budget_.charge_bytes(validation::working_bytes(application_)));
  QEL_TRY(application_.validate());
  // The digest is recomputed from the application just read and compared with the stored one only
  // after validation has passed, so a malformed package reports its rule failure rather than a
  // digest mismatch.
  if (!equals_digest(root.getBuildDigest(), application_.build_digest())) {
    return std::unexpected(PackageError::invalid("build digest mismatch"));
  }
  if (log::enabled(log::Level::Info)) {
    log::emit(log::Level::Info, "application package read",
              {{"tiles", std::uint64_t{application_.tiles.size()}},
               {"blobs", std::uint64_t{application_.blobs.size()}},
               {"compiler", std::string_view(application_.compiler_version)}});
  }
  // Moving out of the temporary reader hands over the decoded blobs without copying them.
  return std::move(application_);
}

Result<void> PackageReader::check_header(schema::Application::Reader root) {
  // Every header mismatch gives this same error, whichever field differs.
  const auto incompatible = [] { return std::unexpected(PackageError::invalid("incompatible package header")); };
  if (root.getSchemaVersion() != PACKAGE_SCHEMA_VERSION) return incompatible();
  // Read and checked as UTF-8 only once the version matched: its failures are reported then.
  QEL_ASSIGN_OR_RETURN(const std::string target, framing::read_text(root.getTarget(), budget_));
  // The target is compared only after it has been read and checked as UTF-8, so a malformed target
  // text fails with the text error rather than as incompatible.
  if (target != PACKAGE_TARGET) return incompatible();
  if (root.getTileMemoryBase() != TILE_MEMORY_BASE) return incompatible();
  if (root.getTileMemorySize() != TILE_MEMORY_SIZE) return incompatible();
  return {};
}

// The whole list is charged three ways before any blob is decoded: its records, its index entries,
// and its share of the stored message. Each blob is then decoded, hashed, compared with its stored
// digest, and entered in the index before it is appended.
Result<void> PackageReader::read_blobs(capnp::List<schema::Blob>::Reader blobs) {
  QEL_TRY(budget_.charge_records<Blob>(blobs.size()));
  QEL_TRY(budget_.charge_bytes(blobs.size() * BLOB_INDEX_ENTRY_BYTES));
  // The blobs themselves take part of the message, which their stored data cannot also fill.
  QEL_TRY(blob_decoder_.charge_stored(blobs.size() * HONEST_BLOB_BYTES));
  // The reservations match counts already charged above, so they cannot exceed the budget.
  application_.blobs.reserve(blobs.size());
  application_.blob_indices_.reserve(blobs.size());
  for (const auto blob : blobs) {
    // Each blob is appended once it passes, or the read ends, so the current size is always this
    // blob's position in the stored list.
    const std::uint64_t index = application_.blobs.size();
    QEL_ASSIGN_OR_RETURN(Bytes bytes, decode_blob(blob, blob.getData(), index));
    // The digest covers the decoded bytes, not the stored data, so the same content gives the same
    // digest whether it was stored RAW or ZSTD.
    const Digest digest = sha256::of(bytes);
    if (!equals_digest(blob.getSha256(), digest)) {
      return std::unexpected(PackageError::invalid("blob digest mismatch"));
    }
    // emplace leaves an existing key in place and reports false, so two blobs with equal content
    // are refused and each digest maps to exactly one index.
    if (!application_.blob_indices_.emplace(digest, index).second) {
      return std::unexpected(PackageError::invalid("duplicate package blob digest"));
    }
    application_.blobs.push_back(Blob{digest, std::move(bytes)});
  }
  return {};
}

// The codec is read as its raw 16-bit value and checked before it is cast to the enum, so an
// unknown stored code is refused rather than decoded.
Result<Bytes> PackageReader::decode_blob(schema::Blob::Reader blob, capnp::Data::Reader data, std::uint64_t index) {
  const auto codec = static_cast<std::uint16_t>(blob.getCodec());
  QEL_TRY(conversions::check_enumerant(codec, BLOB_CODEC_COUNT));
  const std::span<const std::uint8_t> bytes(data.begin(), data.size());
  if (static_cast<schema::BlobCodec>(codec) == schema::BlobCodec::RAW) {
    // A RAW blob's bytes become the blob at their stored size, and that size is charged here
    // before decode_raw is called.
    QEL_TRY(budget_.charge_bytes(bytes.size()));
    return blob_decoder_.decode_raw(bytes);
  }
  // A zstd blob takes its declared uncompressed size from the message and its index for the
  // decoder.
  return blob_decoder_.decode_zstd(bytes, blob.getUncompressedSize(), index);
}

Result<std::vector<TileImage>> PackageReader::read_tiles(capnp::List<schema::TileImage>::Reader tiles) {
  // Each tile's segment list goes through its own map_list, so it is charged to the budget
  // separately, after its tile's fixed fields are read.
  return map_list<TileImage>(tiles, [&](schema::TileImage::Reader tile) -> Result<TileImage> {
    TileImage image;
    image.physical_tile = tile.getPhysicalTile();
    image.entry_point = tile.getEntryPoint();
    image.command_address = tile.getCommandAddress();
    image.diagnostic_address = tile.getDiagnosticAddress();
    // Segment fields are copied as stored. Nothing here checks the blob index against the blobs
    // read above.
    QEL_ASSIGN_OR_RETURN(image.segments, map_list<Segment>(tile.getSegments(), [](schema::Segment::Reader segment) {
                           return Segment{segment.getAddress(),    segment.getMemorySize(), segment.getBlobIndex(),
                                          segment.getBlobOffset(), segment.getFileSize(),   segment.getFlags()};
                         }));
    return image;
  });
}

Result<std::vector<Binding>> PackageReader::read_bindings(capnp::List<schema::Binding>::Reader bindings) {
  // Within each binding the texts are read as name, then dtype, the same order in which
  // check_texts checks them on the writing side.
  return map_list<Binding>(bindings, [&](schema::Binding::Reader stored) -> Result<Binding> {
    Binding binding;
    QEL_ASSIGN_OR_RETURN(binding.name, framing::read_text(stored.getName(), budget_));
    QEL_ASSIGN_OR_RETURN(binding.dtype, framing::read_text(stored.getDtype(), budget_));
    QEL_ASSIGN_OR_RETURN(binding.shape, read_u32_list(stored.getShape()));
    QEL_ASSIGN_OR_RETURN(binding.slices, map_list<RegionSlice>(stored.getSlices(), [](schema::RegionSlice::Reader slice) {
                           return RegionSlice{slice.getTile(), slice.getTileAddress(), slice.getFileOffset(),
                                              slice.getSize()};
                         }));
    return binding;
  });
}

Result<HostExchange> PackageReader::read_host_exchange(schema::HostExchange::Reader host) {
  HostExchange exchange;
  exchange.startup_mark = host.getStartupMark();
  exchange.command_page = host.getCommandPage();
  exchange.command_offset = host.getCommandOffset();
  // Pages, attach order and calls are read in that order. Each list is charged to the budget just
  // before its own elements are built.
  QEL_ASSIGN_OR_RETURN(exchange.pages, map_list<HostPage>(host.getPages(), [](schema::HostPage::Reader page) {
                         return HostPage{page.getIndex(), page.getSize()};
                       }));
  QEL_ASSIGN_OR_RETURN(exchange.attach_order, read_u32_list(host.getAttachOrder()));
  // read_host_call returns a Result, so map_list ends at the first call that fails to read.
  QEL_ASSIGN_OR_RETURN(exchange.calls, map_list<HostCall>(host.getCalls(), [&](schema::HostCall::Reader call) {
                         return read_host_call(call);
                       }));
  return exchange;
}

// The name is this record's only text and is read first. The four lists after it are each charged
// and read in turn.
Result<HostCall> PackageReader::read_host_call(schema::HostCall::Reader stored) {
  HostCall call;
  QEL_ASSIGN_OR_RETURN(call.name, framing::read_text(stored.getName(), budget_));
  call.command = stored.getCommand();
  call.phases = stored.getPhases();
  call.invocations = stored.getInvocations();
  QEL_ASSIGN_OR_RETURN(call.inputs, read_host_slices(stored.getInputs()));
  QEL_ASSIGN_OR_RETURN(call.outputs, read_host_slices(stored.getOutputs()));
  QEL_ASSIGN_OR_RETURN(call.input_batch_ends, read_u32_list(stored.getInputBatchEnds()));
  QEL_ASSIGN_OR_RETURN(call.output_batch_ends, read_u32_list(stored.getOutputBatchEnds()));
  return call;
}

Result<std::vector<HostSlice>> PackageReader::read_host_slices(capnp::List<schema::HostSlice>::Reader slices) {
  return map_list<HostSlice>(slices, [](schema::HostSlice::Reader slice) {
    return HostSlice{slice.getPage(), slice.getPageOffset(), slice.getFileOffset(), slice.getSize()};
  });
}

Result<std::vector<std::uint32_t>> PackageReader::read_u32_list(capnp::List<std::uint32_t>::Reader list) {
  // An identity map, still routed through map_list so that a number list is charged like any other
  // list.
  return map_list<std::uint32_t>(list, [](std::uint32_t value) { return value; });
}

// Every list of the package draws on this reader's one budget, so the charges of all lists add up
// against the same limit.
template <class Record, class List, class Map>
Result<std::vector<Record>> PackageReader::map_list(List list, Map map) {
  return message_fields::read_records<Record>(list, budget_, map);
}

Result<Application> Application::read(std::span<const std::uint8_t> input) {
  // With no cap given, decoded blob bytes are limited by default to the size of the message.
  return PackageReader::read(input, std::nullopt);
}

Result<Application> Application::read(std::span<const std::uint8_t> input, std::uint64_t max_decoded_blob_bytes) {
  return PackageReader::read(input, max_decoded_blob_bytes);
}

}  // namespace qel_package
