// A minisign key pair made for one test with the `minisign` command, and signatures made with it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kurlo::test {

std::string base64_encode(std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

class MinisignKey {
 public:
  // Generates a key pair without password in a private temporary folder; throws on failure.
  MinisignKey();
  ~MinisignKey();
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;

  // Base64 of the public-key file, as the update settings hold it.
  std::string pubkey_base64() const;
  const std::filesystem::path& public_key_path() const { return pub_; }
  const std::filesystem::path& secret_key_path() const { return sec_; }

  // Signs `data` (prehashed unless `legacy`) with that trusted comment; answers the signature
  // file's text.
  std::string sign(std::string_view data, std::string_view trusted_comment, bool legacy = false) const;
  std::string sign_base64(std::string_view data, std::string_view trusted_comment,
                          bool legacy = false) const {
    return base64_encode(sign(data, trusted_comment, legacy));
  }

 private:
  std::filesystem::path dir_, pub_, sec_;
};

}  // namespace kurlo::test
