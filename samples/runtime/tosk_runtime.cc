/*
 * Builds reference-counted UTF-16 and byte strings and converts a file URL into a system path. The
 * URL is narrowed to ASCII, stripped of scheme and host, percent-decoded and then decoded from
 * UTF-8 into a new UTF-16 object. tkr_uString2String can turn that object's units into bytes, in
 * the encoding that tko_getThreadTextEncoding picks. Functions that fill an output pointer first
 * release what it holds, so it must start as null or as an owned reference.
 */
#include "samples/runtime/tosk_runtime.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "samples/runtime/stlport_support.h"

namespace {

tkr_UString* NewUString(const uint16_t* units, int32_t length) {
  // The struct already holds one unit: room for the trailing 0 unit.
  auto* s = static_cast<tkr_UString*>(
      malloc(sizeof(tkr_UString) + sizeof(uint16_t) * static_cast<size_t>(length)));
  if (s == nullptr) return nullptr;
  s->refCount = 1;
  s->length = length;
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (length > 0) memcpy(s->buffer, units, sizeof(uint16_t) * static_cast<size_t>(length));
  s->buffer[length] = 0;
  return s;
}

tkr_String* NewString(const std::string& bytes) {
  // The one char of `buffer` counted in sizeof leaves room for the NUL.
  auto* s = static_cast<tkr_String*>(malloc(sizeof(tkr_String) + bytes.size()));
  if (s == nullptr) return nullptr;
  s->refCount = 1;
  s->length = static_cast<int32_t>(bytes.size());
  memcpy(s->buffer, bytes.data(), bytes.size());
  s->buffer[bytes.size()] = '\0';
  return s;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

bool IsLatin1Locale(const char* name) {
  std::string lower;
  // tolower is undefined for negative values, hence the cast to unsigned char.
  for (const char* p = name; *p; ++p) lower += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return lower.find("8859-1") != std::string::npos || lower.find("8859_1") != std::string::npos ||
         lower.find("88591") != std::string::npos || lower.find("latin1") != std::string::npos;
}

}  // namespace

extern "C" void tkr_uString_newFromAscii(tkr_UString** ppThis, const char* value) {
  if (*ppThis != nullptr) tkr_uString_release(*ppThis);
  std::vector<uint16_t> units;
  // The cast keeps bytes from 0x80 up at 0x80 to 0xFF instead of sign-extending them.
  for (const char* p = value; *p; ++p) units.push_back(static_cast<unsigned char>(*p));
  *ppThis = NewUString(units.data(), static_cast<int32_t>(units.size()));
}

extern "C" int32_t tko_getSystemPathFromFileURL(tkr_UString* url, tkr_UString** ppPath) {
  // Clearing the pointer before any check means that every error return leaves it null.
  if (*ppPath != nullptr) {
    tkr_uString_release(*ppPath);
    *ppPath = nullptr;
  }
  if (url == nullptr) return 1;
  std::string text;
  for (int32_t i = 0; i < url->length; ++i) {
    if (url->buffer[i] > 0x7F) return 2;  // a URL is ASCII; other bytes travel as escapes
    text += static_cast<char>(url->buffer[i]);
  }
  if (!StartsWithNoCase(text, "file://")) return 1;
  std::string rest = text.substr(7);
  // Drops the nine letters of "localhost" but keeps the slash: "localhost/tmp/a" becomes "/tmp/a".
  if (StartsWithNoCase(rest, "localhost/")) rest = rest.substr(9);
  if (rest.empty() || rest[0] != '/') return 1;  // a remote host or no absolute path

  // Decoding never lengthens the text, so the size of `rest` is room enough.
  std::vector<unsigned char> bytes(rest.size());
  const int32_t n = stlp_percent_decode(rest.data(), static_cast<int32_t>(rest.size()),
                                        bytes.data(), static_cast<int32_t>(bytes.size()));
  if (n < 0) return 2;
  // UTF-8 yields at most one unit per byte (four bytes give two units), so n units always fit.
  std::vector<uint16_t> units(static_cast<size_t>(n) + 1);
  const int32_t m = stlp_utf8_to_utf16(bytes.data(), n, units.data(),
                                       static_cast<int32_t>(units.size()));
  if (m < 0) return 2;
  *ppPath = NewUString(units.data(), m);
  return *ppPath != nullptr ? 0 : 2;
}

extern "C" uint16_t tko_getThreadTextEncoding(void) {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = getenv(var);
    // An empty variable counts as unset, so the next one is tried.
    if (value == nullptr || *value == '\0') continue;
    // The codeset is the part between '.' and '@' (language_TERRITORY.codeset@modifier). Split
    // with strtok, as runtime libraries of its age do: a caller's own strtok loses its place.
    char name[256];
    // strtok writes into its argument, so it works on a copy and leaves the environment's string
    // intact.
    snprintf(name, sizeof name, "%s", value);
    strtok(name, ".");
    // "de_DE.ISO-8859-1@euro" gives "ISO-8859-1"; a value without a codeset, such as "C", gives
    // null and is tested whole.
    const char* codeset = strtok(nullptr, "@");
    return IsLatin1Locale(codeset != nullptr ? codeset : value) ? TK_ENCODING_ISO_8859_1
                                                               : TK_ENCODING_UTF8;
  }
  return TK_ENCODING_UTF8;
}

extern "C" void tkr_uString2String(tkr_String** ppThis, const uint16_t* str, int32_t length,
                                   uint16_t encoding, uint32_t flags) {
  if (*ppThis != nullptr) tkr_string_release(*ppThis);
  std::string out;
  bool ok = true;
  for (int32_t i = 0; i < length && ok; ++i) {
    uint32_t cp = str[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && str[i + 1] >= 0xDC00 &&
        str[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (str[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0x110000;  // a lone surrogate: no encoding holds it
    }
    // The marker 0x110000 comes here in UTF-8 too, so a lone surrogate becomes '?' or fails the
    // conversion.
    if (encoding == TK_ENCODING_ISO_8859_1 || cp > 0x10FFFF) {
      if (cp <= 0xFF) {
        out += static_cast<char>(cp);
      } else if (flags & TK_CVTFLAG_UNDEFINED_QUESTIONMARK) {
        out += '?';
      } else {
        ok = false;
      }
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // U+00E9 becomes C3 A9: the top bits go into the lead byte, the low six into the
      // continuation byte.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // One failed character discards the whole text, so the caller gets an empty string, not a
  // truncated one.
  if (!ok) out.clear();
  *ppThis = NewString(out);
}

// Header and text share one malloc block, so a single free releases both.
extern "C" void tkr_string_release(tkr_String* str) {
  if (str != nullptr && --str->refCount == 0) free(str);
}

extern "C" void tkr_uString_release(tkr_UString* str) {
  if (str != nullptr && --str->refCount == 0) free(str);
}
