#include "imaging/heif_library.hpp"

#include <gmodule.h>

#include <mutex>

namespace mirelune {

namespace {

// The sonames of the Debian packages the program is built against (libheif1, libde265-0).
constexpr const char* kHeifSoname = "libheif.so.1";
constexpr const char* kDe265Soname = "libde265.so.0";

bool load(HeifLibrary& lib) {
  const auto flags = GModuleFlags(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL);
  // Kept open for the process: decoders made from them live in its contexts.
  GModule* heif = g_module_open(kHeifSoname, flags);
  GModule* de265 = heif ? g_module_open(kDe265Soname, flags) : nullptr;
  if (!de265) return false;
  bool ok = true;
#define MIRELUNE_HEIF_RESOLVE(module, name) \
  ok = ok && g_module_symbol(module, #name, reinterpret_cast<gpointer*>(&lib.name)) && lib.name;
#define MIRELUNE_HEIF_FROM_HEIF(name) MIRELUNE_HEIF_RESOLVE(heif, name)
#define MIRELUNE_HEIF_FROM_DE265(name) MIRELUNE_HEIF_RESOLVE(de265, name)
  MIRELUNE_HEIF_FUNCTIONS(MIRELUNE_HEIF_FROM_HEIF)
  MIRELUNE_DE265_FUNCTIONS(MIRELUNE_HEIF_FROM_DE265)
#undef MIRELUNE_HEIF_FROM_DE265
#undef MIRELUNE_HEIF_FROM_HEIF
#undef MIRELUNE_HEIF_RESOLVE
  return ok;
}

}  // namespace

const HeifLibrary* heif_library() {
  static std::once_flag once;
  static HeifLibrary lib;
  static bool ok = false;
  std::call_once(once, [] { ok = load(lib); });
  return ok ? &lib : nullptr;
}

}  // namespace mirelune
