#pragma once
// The in-memory model of one compiled device application.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel_package/constants.hpp"
#include "qel_package/error.hpp"
#include "qel_package/export.hpp"

namespace qel_package {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

// Digests in a package are chosen by whoever wrote it, and a search over SHA-256 can make
// many of them share their first bytes; so the index hashes the whole digest under a key
// drawn at random once per process, which no package can be made to collide under.
struct DigestHash {
  QEL_PACKAGE_EXPORT std::size_t operator()(const Digest& digest) const noexcept;
};
using BlobIndices = std::unordered_map<Digest, std::uint64_t, DigestHash>;

// A blob's digest must be the SHA-256 of its bytes, and no two blobs of an application may hold
// the same bytes. Nothing checks either before a read: validate() ignores digests, and write()
// trusts them, storing each as it is held without hashing the bytes again; read() of that
// package then fails with "blob digest mismatch" or "duplicate package blob digest".
// Application::add_blob keeps both true: add blobs with it rather than by hand.
struct Blob {
  Digest digest{};
  Bytes bytes{};
  bool operator==(const Blob&) const = default;
};

struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::uint64_t blob = 0;
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;
  bool operator==(const Segment&) const = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments{};
  bool operator==(const TileImage&) const = default;
};

struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const RegionSlice&) const = default;
};

struct Binding {
  std::string name{};
  std::string dtype{};
  std::vector<std::uint32_t> shape{};
  std::vector<RegionSlice> slices{};
  bool operator==(const Binding&) const = default;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  bool operator==(const HostPage&) const = default;
};

struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const HostSlice&) const = default;
};

struct HostCall {
  std::string name{};
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs{};
  std::vector<HostSlice> outputs{};
  std::uint32_t invocations = 1;
  std::vector<std::uint32_t> input_batch_ends{};
  std::vector<std::uint32_t> output_batch_ends{};
  bool operator==(const HostCall&) const = default;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages{};
  std::vector<std::uint32_t> attach_order{};
  std::vector<HostCall> calls{};
  bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
  std::string name{};
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;
  bool operator==(const EntryPoint&) const = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  bool operator==(const DeviceConfigWrite&) const = default;
};

// add_blob, build_digest, write and read hash with libcrypto. Should it fail to hash, which
// only running out of memory inside it can cause, they stop the process (std::abort) rather
// than go on with a wrong digest.
class Application {
 public:
  std::string compiler_version = "0.1.0";
  // Add blobs with add_blob; a segment's blob is an index into this list. add_blob finds a blob
  // by the digest it holds, through blob_indices(): a blob assigned by hand is not there, so
  // adding its bytes again stores them twice; a blob added by add_blob (or read) and then
  // changed by hand keeps its entry and its digest (see Blob), so adding its former bytes again
  // returns its index and stores nothing, although it no longer holds them.
  std::vector<Blob> blobs{};
  std::vector<TileImage> tiles{};
  std::vector<Binding> inputs{};
  std::vector<Binding> outputs{};
  std::vector<Binding> weights{};
  HostExchange host_exchange{};
  std::vector<EntryPoint> entry_points{};
  std::vector<DeviceConfigWrite> device_config_writes{};

  // Adds bytes as a blob whose digest is their SHA-256, records it in blob_indices() and returns
  // its index; bytes equal to those of a blob added before (by add_blob or read) are not stored
  // again, and that blob's index is returned. The writer trusts digests (see Blob): this keeps
  // them right. Throws std::bad_alloc when memory runs out, leaving the application as it was.
  QEL_PACKAGE_EXPORT std::uint64_t add_blob(Bytes bytes);
  // The SHA-256 build digest over the application's content (blobs through their digests).
  [[nodiscard]] QEL_PACKAGE_EXPORT Digest build_digest() const;
  // Checks the structural rules (docs/validation-rules.md lists them in order, with their
  // messages); the first broken rule is the error.
  [[nodiscard]] QEL_PACKAGE_EXPORT Result<void> validate() const;
  // Appends the application as one package message; on failure output is unchanged. Refuses
  // an application that breaks a structural rule (Invalid), then one with a text that is not
  // UTF-8 (Utf8, as its reader would report it), before anything is logged. Blob digests are
  // stored as held, not computed again (see Blob).
  [[nodiscard]] QEL_PACKAGE_EXPORT Result<void> write(Bytes& output) const;
  // Reads and checks one package message from the front of input (bytes after it are
  // ignored). Its blobs may decode to min(8 GiB, 32 MiB + 256 x the message's size) bytes in
  // all, raw blobs included: far less than a decompression bomb claims, and enough for any
  // package whose blobs compress no better than 256 : 1 on average. Beyond it the read fails
  // as Io, naming the overload below. Zstd blobs hold standard and skippable frames whose
  // windows are at most 2^27 bytes and whose blocks keep the format's maximum; frames of zstd's
  // older formats, larger windows and larger blocks fail as Io before anything is decoded. A
  // blob whose output passes its stored size fails as Io "Destination buffer is too small";
  // other damage fails as Io with the name zstd's streaming decoder gives it (README, "Bounded
  // work on hostile input").
  [[nodiscard]] QEL_PACKAGE_EXPORT static Result<Application> read(std::span<const std::uint8_t> input);
  // The same with a limit of the caller's on the bytes all blobs decode to (for a package of
  // mostly-zero memory written by this program, the sum of its blobs' sizes); beyond it the
  // read fails as Io ("decoded blobs exceed the read limit of N bytes").
  [[nodiscard]] QEL_PACKAGE_EXPORT static Result<Application> read(std::span<const std::uint8_t> input,
                                                                   std::uint64_t max_decoded_blob_bytes);
  // The memory image of the first tile in stored order with that number: the bytes from the
  // tile's lowest segment address to its highest segment end (address + memory_size): byte i
  // holds tile address (lowest segment address) + i. Every segment counts, memory size 0 too: an
  // empty segment below or above the others moves the image's start or end (and alone gives an
  // empty image). Each segment's file_size bytes from its blob, from blob_offset, are copied to
  // its place in stored order (where they overlap, the later segment's stand); all else is zero.
  // Does not validate the application, so the image is as large as the segments say: an
  // application that passes validate() images at most its tile memory (TILE_MEMORY_SIZE bytes)
  // in one call, but one that does not may ask for up to 4 GiB (a segment at address 0 of
  // memory size 0xFFFFFFFF), all of it set aside and cleared before any segment's bytes are
  // checked. Fails as Invalid with "unknown tile N", "tile has no loadable segments", "segment
  // address overflow" (an end beyond 32 bits), "invalid segment on tile N" (a blob index past
  // blobs, or file bytes outside the blob or the image), "tile image too large" (the image
  // cannot be allocated) or "out of memory".
  [[nodiscard]] QEL_PACKAGE_EXPORT Result<Bytes> tile_image(std::uint32_t physical_tile) const;

  [[nodiscard]] const BlobIndices& blob_indices() const noexcept { return blob_indices_; }

  // Field by field, blob_indices() included, which only add_blob and read fill: an application
  // whose blobs were assigned by hand compares unequal to itself read back, although both have
  // the same build_digest(). Add blobs with add_blob and the two compare equal.
  bool operator==(const Application&) const = default;

 private:
  friend class PackageReader;  // the package reader fills blob_indices_ as it reads blobs
  BlobIndices blob_indices_{};
};

// A digest as 64 lower-case hexadecimal characters.
[[nodiscard]] QEL_PACKAGE_EXPORT std::string hex_digest(const Digest& digest);

// Debug forms: the type name and its fields in declaration order.
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const Blob& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const Segment& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const TileImage& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const RegionSlice& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const Binding& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const HostPage& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const HostSlice& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const HostCall& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const HostExchange& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const EntryPoint& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const DeviceConfigWrite& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const Application& value);

}  // namespace qel_package
