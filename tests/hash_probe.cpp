// Hashes through the library in a process of its own, so that a test can give it an OpenSSL
// configuration in its environment. The first line shows whether that configuration took
// effect: it says whether OpenSSL's default context, configured as usual, still offers SHA-256.
// Each line is flushed, so that a test sees how far the probe got if it dies.
#include <openssl/evp.h>

#include <iostream>

#include <qel_package/application.hpp>

int main() {
  EVP_MD* from_default_context = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  std::cout << "default context: SHA2-256 " << (from_default_context != nullptr ? "available" : "unavailable")
            << std::endl;
  EVP_MD_free(from_default_context);

  qel_package::Application application;
  std::cout << "default application: " << qel_package::hex_digest(application.build_digest()) << std::endl;
  application.add_blob({'a', 'b', 'c'});
  std::cout << "blob abc: " << qel_package::hex_digest(application.blobs.front().digest) << std::endl;
}
