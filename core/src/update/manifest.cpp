/*
 * Turns the manifest's text into a `Manifest` in two steps: a strict JSON parse with limits on
 * size and depth, then a typed read of the members it needs. An error from either step gets the
 * same wrapping, so callers meet one kind of failure.
 */
#include "update/manifest.hpp"

#include "base/strict_json.hpp"

namespace tolvarine_core::update {
namespace {

Unexpected<Error> not_a_manifest(const Error& why) {
  return fail(
      Error::update(ErrorKind::Internal, "the release manifest is not valid: " + why.text()));
}

Result<Manifest> read_manifest(const base::Json& root) {
  TVR_TRY(const auto top, base::ObjectReader::of(root));
  Manifest m;
  TVR_TRY(m.version, top.string("version"));
  TVR_TRY(auto notes, top.opt_string("notes"));
  TVR_TRY(auto date, top.opt_string("pub_date"));
  // A missing optional member and an empty one read the same afterwards.
  m.notes = notes.value_or("");
  m.pub_date = date.value_or("");
  TVR_TRY(const auto platforms, top.object("platforms"));
  // One bad entry fails the whole manifest, even if it is for another platform. The path handed to
  // the reader includes the target.
  for (const auto& [target, value] : platforms.json().items()) {
    TVR_TRY(const auto entry,
            base::ObjectReader::of(value, base::json_path_key(platforms.path(), target)));
    PlatformEntry e;
    TVR_TRY(e.url, entry.string("url"));
    TVR_TRY(e.signature, entry.string("signature"));
    m.platforms.emplace(target, std::move(e));
  }
  return m;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  base::StrictJsonOptions options;
  options.max_bytes = kMaxManifestBytes;
  options.max_depth = 8;
  // Members a later manifest may add are skipped whatever numbers they hold.
  options.allow_fractions = true;
  auto root = base::parse_strict(text, options);
  if (!root) return not_a_manifest(root.error());
  auto m = read_manifest(*root);
  if (!m) return not_a_manifest(m.error());
  return m;
}

}  // namespace tolvarine_core::update
