/*
 * Builds an updater from plugin settings and https endpoints, asks each endpoint in turn for a
 * JSON manifest, and turns the first usable manifest into an Update when it announces a newer
 * version. UpdaterBuilder::endpoints checks every address with the target filled in, and build
 * copies the settings, endpoints and time-out into an Updater whose check fetches bodies and hands
 * them to read_manifest. download streams the package into a PackageFile through a body sink,
 * verifies the signature and trusted comment over the bytes read back from the file, then seals
 * it. download_and_install passes the sealed file on to install.
 */
#include "shell/updater/updater.hpp"

#include <curl/curl.h>

#include <memory>

#include "shell/updater/http.hpp"

namespace kurlo::shell::updater {
namespace {

std::string fill_target(std::string_view url) {
  std::string out(url);
  for (auto at = out.find(kTargetPlaceholder); at != std::string::npos;
       at = out.find(kTargetPlaceholder, at + kTarget.size()))
    out.replace(at, kTargetPlaceholder.size(), kTarget);
  return out;
}

// Falls back to "updater" when the package name is empty; a package "app" at version 1.2.3 gives
// "app/" followed by the version's text.
std::string user_agent(const Settings& s) {
  return (s.package_name.empty() ? std::string("updater") : s.package_name) + "/" +
         s.current_version.to_string();
}

// A missing key or any non-string value fails. `where` is either empty or " for <target>", so the
// message names the platform entry.
Result<std::string> text_field(const Json& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string())
    return fail("the update manifest has no `" + std::string(key) + "` text" + std::string(where));
  return it->get<std::string>();
}

// An absent key and a null value both give an empty optional, but any other non-string type is an
// error rather than being ignored.
Result<std::optional<std::string>> optional_text(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail("the update manifest's `" + std::string(key) + "` is not a text");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// Missing or mistyped config entries are skipped silently, leaving the Settings defaults:
// install_mode "passive" and an empty pubkey.
Settings settings_from(const Context& context) {
  Settings s;
  const Json& plugins = context.config.plugins;
  if (plugins.is_object()) {
    if (auto it = plugins.find("updater"); it != plugins.end() && it->is_object()) {
      if (auto key = it->find("pubkey"); key != it->end() && key->is_string())
        s.pubkey = key->get<std::string>();
      if (auto win = it->find("windows"); win != it->end() && win->is_object())
        if (auto mode = win->find("installMode"); mode != win->end() && mode->is_string())
          s.install_mode = mode->get<std::string>();
    }
  }
  s.package_name = context.package.crate_name;
  s.current_version = context.package.version;
  s.executable = running_executable();
  return s;
}

// Each URL is parsed only after the placeholder is filled, so the braces never reach libcurl's
// parser. Nothing is stored unless every URL passes, so one bad entry leaves the earlier endpoints
// in place.
Status UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  for (const auto& url : urls) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return fail("could not read the updater endpoint " + url);
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, fill_target(url).c_str(), 0); rc != CURLUE_OK)
      return fail("invalid updater endpoint " + url + ": " + curl_url_strerror(rc));
    char* scheme = nullptr;
    // If the scheme cannot be read, the pointer stays null, becomes "" and fails the https test
    // below.
    curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    std::string sch = scheme ? scheme : "";
    curl_free(scheme);
    if (sch != "https") return fail("the updater endpoint " + url + " must use the https scheme");
  }
  endpoints_ = std::move(urls);
  return {};
}

Result<Updater> UpdaterBuilder::build() const {
  if (endpoints_.empty()) return fail("the updater has no endpoint");
  Updater u;
  u.settings_ = settings_;
  u.endpoints_ = endpoints_;
  u.timeout_ = timeout_;
  return u;
}

// version, notes and pub_date are all validated before the versions are compared. A malformed
// optional field therefore fails even a manifest that announces nothing newer.
Result<std::optional<Update>> read_manifest(const Json& manifest, const Settings& settings) {
  if (!manifest.is_object()) return fail("the update manifest is not a JSON object");
  auto version_text = text_field(manifest, "version", "");
  if (!version_text) return std::unexpected(version_text.error());
  std::string_view vt = *version_text;
  // Release tags are often written "v1.2.3".
  if (!vt.empty() && vt.front() == 'v') vt.remove_prefix(1);
  auto version = SemVer::parse(vt);
  if (!version) return fail("the update manifest's version is invalid: " + version.error());
  auto notes = optional_text(manifest, "notes");
  if (!notes) return std::unexpected(notes.error());
  auto pub_date = optional_text(manifest, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());

  // An equal or older version gives an empty optional, not an error. Platform, url and signature
  // are never read then, so a manifest lacking them still counts as "no update".
  if (compare(*version, settings.current_version) <= 0) return std::optional<Update>{};

  Update u;
  // When "platforms" is present and non-null, url and signature come only from the kTarget entry.
  // If that entry is missing, the manifest fails; it does not fall back to the top-level fields.
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail("the update manifest's `platforms` is not an object");
    auto entry = platforms->find(kTarget);
    if (entry == platforms->end() || !entry->is_object())
      return fail("the update manifest names no release for " + std::string(kTarget));
    std::string where = " for " + std::string(kTarget);
    auto url = text_field(*entry, "url", where);
    if (!url) return std::unexpected(url.error());
    auto sig = text_field(*entry, "signature", where);
    if (!sig) return std::unexpected(sig.error());
    u.download_url = *url;
    u.signature = *sig;
  } else {
    auto url = text_field(manifest, "url", "");
    if (!url) return std::unexpected(url.error());
    auto sig = text_field(manifest, "signature", "");
    if (!sig) return std::unexpected(sig.error());
    u.download_url = *url;
    u.signature = *sig;
  }

  u.version = version->to_string();
  u.current_version = settings.current_version.to_string();
  u.notes = std::move(*notes);
  u.pub_date = std::move(*pub_date);
  u.target = std::string(kTarget);
  // The settings travel with the update, so verify_package and download can reach the pubkey,
  // package name and executable.
  u.settings = settings;
  return std::optional<Update>(std::move(u));
}

Result<std::optional<Update>> Updater::check() const {
  // Endpoints are tried in order. A transport error, non-2xx status, invalid JSON or rejected
  // manifest records its message and moves on; if all fail, only the last message is reported.
  std::string last_error = "the updater has no endpoint";
  for (const auto& endpoint : endpoints_) {
    std::string url = fill_target(endpoint);
    auto reply =
        detail::https_get(url, timeout_, "application/json", user_agent(settings_), detail::kManifestLimits);
    if (!reply) {
      last_error = reply.error();
      continue;
    }
    // A 204 from any endpoint ends the search at once with "no update", without asking the later
    // endpoints.
    if (reply->status == 204) return std::optional<Update>{};
    if (reply->status < 200 || reply->status > 299) {
      last_error = "the update server answered HTTP " + std::to_string(reply->status) + " for " + url;
      continue;
    }
    auto manifest =
        parse_json(std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()));
    if (!manifest) {
      last_error = "the update manifest from " + url + " is not valid JSON: " + manifest.error();
      continue;
    }
    auto update = read_manifest(*manifest, settings_);
    if (!update) {
      last_error = update.error() + " (" + url + ")";
      continue;
    }
    // The first valid manifest ends the loop, whether or not it announces an update.
    return update;
  }
  return fail(last_error);
}

std::string expected_trusted_comment(std::string_view package_name, std::string_view version,
                                     std::string_view target) {
  return std::string(package_name) + " " + std::string(version) + " " + std::string(target);
}

std::expected<void, Error> verify_package(const Update& update, std::span<const std::uint8_t> bytes) {
  // The signature is checked first. Then its trusted comment must equal "<package> <version>
  // <target>" exactly, e.g. "app 1.4.0 linux-x86_64". A genuine signature for another release
  // yields SignedForOtherVersion.
  auto comment = verify_minisign(bytes, update.settings.pubkey, update.signature);
  if (!comment) return std::unexpected(comment.error());
  std::string expected =
      expected_trusted_comment(update.settings.package_name, update.version, update.target);
  if (*comment != expected)
    return std::unexpected(Error{ErrorKind::SignedForOtherVersion,
                                 "the package is signed for `" + *comment + "`, not for `" + expected + "`"});
  return {};
}

std::expected<PackageFile, Error> download(const Update& update) {
  // A build tree or a copy cannot be updated: not a byte is fetched for it.
  if (auto prefix = installation_folder(update.settings.executable, update.settings.package_name); !prefix)
    return std::unexpected(prefix.error());
  // The file is created only after the installation check, so a build tree never gets a temporary
  // file.
  auto file = PackageFile::create();
  if (!file) return std::unexpected(file.error());
  // Each received piece is written straight to the file; an append failure becomes a Status
  // carrying the same text.
  detail::BodySink to_file = [&file](std::span<const std::uint8_t> piece) -> Status {
    if (auto ok = file->append(piece); !ok) return fail(ok.error().text);
    return {};
  };
  auto status = detail::https_get(update.download_url, update.timeout, "application/octet-stream",
                                  user_agent(update.settings), detail::kPackageLimits, to_file);
  // Transport failures have only text, so they are reported as ErrorKind::Other.
  if (!status) return std::unexpected(Error{ErrorKind::Other, status.error()});
  if (*status < 200 || *status > 299)
    return std::unexpected(Error{ErrorKind::Other, "the download of " + update.download_url +
                                                       " answered HTTP " + std::to_string(*status)});
  // Verification reads the bytes back from the file, not the bytes as received. On any failure the
  // PackageFile goes out of scope and its destructor removes the file.
  auto verified = file->check_contents(
      [&update](std::span<const std::uint8_t> bytes) { return verify_package(update, bytes); });
  if (!verified) return std::unexpected(verified.error());
  // Sealing happens only after verification, so an unverified package is never made executable.
  if (auto sealed = file->seal(); !sealed) return std::unexpected(sealed.error());
  return std::move(*file);
}

std::expected<void, Error> download_and_install(const Update& update) {
  auto package = download(update);
  if (!package) return std::unexpected(package.error());
  return install(update, std::move(*package));
}

}  // namespace kurlo::shell::updater
