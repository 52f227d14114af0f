#include <utility>

#include "hex.hpp"
#include "keyed_hash.hpp"
#include "qel_package/application.hpp"
#include "sha256.hpp"

namespace qel_package {

std::size_t DigestHash::operator()(const Digest& digest) const noexcept {
  return static_cast<std::size_t>(keyed_hash::hash(std::span<const std::uint8_t>(digest)));
}

std::uint64_t Application::add_blob(Bytes bytes) {
  const Digest digest = sha256::of(bytes);
  const auto found = blob_indices_.find(digest);
  // blobs is public: a mapped position is trusted only while it still holds a blob with that
  // digest, so that a caller who emptied or rearranged blobs never gets a dangling index.
  if (found != blob_indices_.end() && found->second < blobs.size() && blobs[found->second].digest == digest) {
    return found->second;
  }
  const std::uint64_t index = blobs.size();
  blobs.push_back(Blob{digest, std::move(bytes)});
  try {
    blob_indices_.insert_or_assign(digest, index);
  } catch (...) {
    blobs.pop_back();  // out of memory: leave the application as it was
    throw;
  }
  return index;
}

std::string hex_digest(const Digest& digest) {
  const HexDigest text = hex_digits(digest);
  return std::string(text.begin(), text.end());
}

}  // namespace qel_package
