// An object store in a RADOS pool of a Ceph cluster, named
// "rados:<pool>[/<namespace>]".
//
// The cluster is found as Ceph's own tools find it: the configuration from
// CEPH_CONF (else Ceph's default places), the key from CEPH_KEYRING when set
// (else the configuration's), the client name from CEPH_ID (else "admin"),
// and further settings from CEPH_ARGS, which may override the limits set
// here (a mount within 30 s, an operation within 60 s), so a cluster that
// stops answering ends a command with an error instead of holding it.
//
// The objects of a top folder lie in a namespace of their own,
// "<namespace>/<folder>" (the chunks apart from the manifests, so that
// listing the manifests never walks the chunks); names without a folder
// (the lock) lie in the namespace itself. A namespace given by the user
// has no "/", so no two repositories share one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "io/object_store.h"

namespace brakmor::io {

inline constexpr std::string_view kRadosScheme = "rados:";

inline bool isRadosLocator(std::string_view path) { return path.starts_with(kRadosScheme); }

// The locator as the store names itself: "rados:<pool>" or
// "rados:<pool>/<namespace>", or why the text names no pool.
Result<std::string> canonicalRadosLocator(std::string_view locator);

// Connects to the cluster and opens the pool.
Result<std::unique_ptr<ObjectStore>> openRadosStore(std::string_view locator);

}  // namespace brakmor::io
