// Builds repository content for tests that need backups on disk without
// running the program: chunk files, manifests and manifest files, valid or
// deliberately damaged.
//
// The root is a repository root the caller has made (usually with Create);
// the builders make the chunks/ fan-out and manifests/ directories they need
// and write every file durably with bits 0600, as the repository does. Chunk
// paths are derived here independently of the chunk store, so a test of the
// store can use them as a reference. Failures are reported as test failures
// (ADD_FAILURE), never returned; a helper that failed returns an empty value.
//
// Typical use:
//   store::Manifest m = buildManifest("backup-1", {{"/etc/hosts", {"abc", "def"}}});
//   m.CompletedAt = ...;            // adjust before sealing
//   for (...) storeChunk(root, ...); // or writeBackup() for the whole road
//   sealManifest(m);
//   writeManifestFile(root, m);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/manifest.h"

namespace brakmor::testsupport {

// One file entry of a fixture backup: its path and its content cut into
// chunks, in order. Equal chunk contents are one chunk shared by identity.
struct FixtureEntry {
  std::string path;
  std::vector<std::string> chunks;
};

// root/chunks/<id 1-2>/<id 3-4>/<id>.
std::string chunkFile(const std::string& root, std::string_view identifier);

// Stores bytes as a chunk file under root, replacing a file of that name, and
// returns the identifier (SHA-256 of the bytes, lowercase hexadecimal).
std::string storeChunk(const std::string& root, std::string_view bytes);

// A complete but unsealed manifest (ContentHash empty, Complete false) for
// backupID, one "file" entry per FixtureEntry. Each entry's references lie end
// to end (offsets add up; length and stored_length are the chunk's size) and
// its size is their sum. Statistics: distinct chunks count as written, repeats
// as deduplicated; logical bytes over all references, stored bytes over the
// distinct chunks. Fixed defaults: version 1, chain "chain-1", type "full",
// consistency "crash_consistent", source "filesystem"/"source-1"/"Quelle 1",
// started 2024-03-07T14:45:02Z, completed 2024-03-07T15:45:02Z, entries
// modified 2024-03-07T12:00:00Z, created by "v1.0.0-rc9". Entries is a present
// list, also when empty. Stores nothing.
store::Manifest buildManifest(std::string_view backupID, const std::vector<FixtureEntry>& entries);

// Fills ContentHash by computeManifestHash and sets Complete.
void sealManifest(store::Manifest& manifest);

// Writes the manifest as it is (sealed or not) as the file of its BackupID,
// in the encodeManifest form; returns the file's path.
std::string writeManifestFile(const std::string& root, const store::Manifest& manifest);

// Writes raw bytes as the manifest file of backupID; returns the file's path.
// Also the way to store a valid manifest under another identifier's name.
std::string writeRawManifestFile(const std::string& root, std::string_view backupID, std::string_view bytes);

// The whole road of one backup: stores every chunk of the entries, builds and
// seals the manifest and writes its file. Returns the sealed manifest.
store::Manifest writeBackup(const std::string& root, std::string_view backupID,
                            const std::vector<FixtureEntry>& entries);

// Ways a manifest file can fail verification.
enum class ManifestDamage {
  kWrongHash,    // sealed, then one hash character changed: the hash mismatch
  kIncomplete,   // sealed, then the completion mark cleared: ErrBackupIncomplete
  kMissingHash,  // marked complete without a hash: "dem manifest fehlt die prüfsumme"
};

// Seals a copy of the manifest, damages it as named and writes it as the file
// of its BackupID; returns the file's path.
std::string writeDamagedManifestFile(const std::string& root, store::Manifest manifest, ManifestDamage damage);

}  // namespace brakmor::testsupport
