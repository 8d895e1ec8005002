#ifndef KZ_CAPABILITIES_H
#define KZ_CAPABILITIES_H

// The process's Linux capabilities. The tool needs none: a capability left on
// its executable (a file capability from an earlier set-up) would otherwise
// reach every plugin the toolkit loads from paths its environment names.
namespace kz_capabilities {

// Clears the effective, permitted and inheritable sets and the ambient set
// of the calling thread (capset and prctl directly), unless the real user id
// is 0: root keeps what it has. Call it first thing in main, while the
// process has one thread, so that every thread made later starts without
// any. True when nothing is left to drop afterwards (or for root); false
// when the kernel refused or a set still holds a capability.
bool dropAll();

} // namespace kz_capabilities

#endif // KZ_CAPABILITIES_H
