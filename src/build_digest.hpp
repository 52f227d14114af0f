#pragma once
// The serialisation behind Application::build_digest, exposed for tests: the exact bytes that
// are fed to the hash, which the digest itself never assembles.

#include "qel_package/application.hpp"

namespace qel_package::build_digest_detail {

[[nodiscard]] Bytes serialisation(const Application& application);

}  // namespace qel_package::build_digest_detail
