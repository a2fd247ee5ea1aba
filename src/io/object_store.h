// A store of whole objects, named by the relative paths of the repository's
// files ("chunks/ab/cd/<id>", "manifests/<id>.manifest.json"): what a
// repository needs of an object engine such as a RADOS pool, and all that
// ObjectFileSystem (object_file_system.h) builds the file-system seam from.
//
// What an implementation must keep:
// - A put writes the whole content in one operation: a reader finds the
//   object with all of its bytes or not at all, never a part.
// - An acknowledged put is durable: there is nothing to flush.
// - Reads see every acknowledged put (no eventual consistency).
// - Every call may come from any thread.
// Errors keep the errno and read "<op> <locator>/<name>: <cause>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "io/file_system.h"

namespace brakmor::io {

struct ObjectInfo {
  int64_t size = 0;
  int64_t modifiedSeconds = 0;  // since the Unix epoch
  // Changes with every write of the object, and differs between an object
  // and one made later under its name: which incarnation this is.
  uint64_t version = 0;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // How the user names the store ("rados:pool/namespace").
  virtual const std::string& Locator() const = 0;

  // Creates the object with the whole content, failing with EEXIST (and
  // changing nothing) when the name is taken.
  virtual Status PutNew(const std::string& name, std::string_view bytes) = 0;
  // Replaces whatever has the name, atomically.
  virtual Status PutReplace(const std::string& name, std::string_view bytes) = 0;
  // PutReplace that may still run when it returns; WaitForPuts waits for
  // every one started and gives the first failure (once). Until then a Stat
  // of the name waits for its put. The default puts at once.
  virtual Status StartPutReplace(const std::string& name, std::shared_ptr<const std::string> bytes);
  virtual Status WaitForPuts();
  // Waits as WaitForPuts does but keeps a failure for it: for a reader that
  // must see what this process put.
  virtual void SettlePuts();
  // A Remove that may still run when it returns, finished by WaitForPuts as
  // the puts are; a name already gone is no failure. The default removes at
  // once.
  virtual Status StartRemove(const std::string& name);

  virtual Result<ObjectInfo> Stat(const std::string& name) = 0;
  // Several at once, in the order of names.
  virtual std::vector<Result<ObjectInfo>> StatMany(const std::vector<std::string>& names);
  // Up to size bytes from offset of the incarnation version (0: any); 0 only
  // at or past the end. A write since that version fails with ESTALE.
  virtual Result<std::size_t> ReadAt(const std::string& name, char* buffer, std::size_t size, uint64_t offset,
                                     uint64_t version) = 0;
  // Stat and the first bytes (up to most) in one round trip, the bytes of
  // the incarnation the stat describes. The default asks twice.
  struct Head {
    ObjectInfo info;
    std::string bytes;
  };
  virtual Result<Head> StatAndRead(const std::string& name, std::size_t most);
  virtual Status Remove(const std::string& name) = 0;
  // Removes the object only while it is still the incarnation version;
  // otherwise fails with ESTALE and changes nothing.
  virtual Status RemoveIfUnchanged(const std::string& name, uint64_t version) = 0;
  // Every name whose first element is folder ("" for the names without a
  // folder), each handed to visit, in no particular order.
  virtual Status List(std::string_view folder, const std::function<void(std::string_view name)>& visit) = 0;
  // The space of the whole store and what may still be written.
  virtual Result<Capacity> SpaceOf() = 0;
};

}  // namespace brakmor::io
