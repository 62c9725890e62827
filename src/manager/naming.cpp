/*
 * Sorts file names into categories by extension, turns names from the network into names the file
 * system can store, and picks free paths for new downloads. categoryTable splits kCategories into
 * (extension, category) pairs once, and categoryMap indexes them for categoryOf. safeName works on
 * whole UTF-8 characters: it replaces bad bytes and forbidden characters, trims spaces and dots,
 * and shortens long names but keeps the extension. unique and claimUnique try "stem (n).ext" until
 * both the path and its part path are free; claimUnique also creates the part exclusively to
 * reserve the name.
 */
#include "manager/naming.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "base/files.hpp"
#include "shell/i18n.hpp"

namespace qx::manager {

namespace fs = std::filesystem;

namespace {

struct CategoryRow {
  std::string_view key;
  std::string_view extensions;
};

constexpr CategoryRow kCategories[] = {
    {"Vidéos",
     "mp4 m4v mkv mk3d webm avi mov qt wmv asf flv f4v ogv ogm mpg mpeg mpe m1v m2v mp2v mpv divx xvid rm rmvb 3gp "
     "3g2 amv nsv nut ts m2ts mts m2t tp trp vob ifo evo dv dvr-ms wtv tod mxf m4s h264 h265 264 265 hevc av1 ivf y4m "
     "mjpeg mjpg bik smk r3d braw insv lrv dav srt sub idx ass ssa vtt sup smi"},
    {"Musique",
     "mp3 mp2 mpa aac m4a m4b m4p m4r alac flac ape wv wav wave w64 rf64 bwf aif aiff aifc caf au snd ogg oga opus spx "
     "weba wma ra ram mka ac3 eac3 ec3 dts dtshd thd mlp amr awb 3ga gsm voc vox tta tak ofr dsf dff mpc shn aa aax "
     "mid "
     "midi kar rmi xm mod s3m it mtm umx sf2 mogg cue"},
    {"Documents",
     "pdf doc docx docm dot dotx dotm odt ott rtf txt md tex wpd wps pages xls xlsx xlsm xlsb xlt xltx ods ots csv tsv "
     "numbers ppt pptx pptm pps ppsx pot potx odp otp key epub mobi azw azw3 kfx fb2 lit djvu cbz cbr cb7 cbt xps oxps "
     "ps eps chm vsd vsdx pub one msg eml ics vcf json xml yaml yml log"},
    {"Compressés",
     "zip zipx rar 7z tar gz tgz bz2 tbz tbz2 xz txz lz lzma tlz zst tzst lz4 z cab arj lzh lha ace sit sitx sea cpio "
     "shar ar uue zoo pea alz egg 001 002 r00 r01"},
    {"Images disque",
     "iso img bin nrg mdf mds ccd cdi b5t isz udf toast vhd vhdx vmdk vdi ova ovf qcow2 wim esd swm ffu"},
    {"Programmes",
     "exe msi msix msixbundle appx appxbundle appinstaller msp msu com scr bat cmd ps1 vbs dmg pkg mpkg app deb rpm "
     "snap flatpak flatpakref appimage run sh apk apks xapk apkm aab obb ipa jar war xpi crx vsix"},
    {"Images",
     "jpg jpeg jpe jfif png apng gif webp avif heic heif jxl jp2 j2k jxr wdp bmp dib tif tiff svg svgz ico icns cur "
     "tga dds exr hdr pcx ppm pgm pbm pnm psd psb ai xcf kra cdr afphoto sketch fig raw dng cr2 cr3 crw nef nrw arw "
     "srf "
     "sr2 orf rw2 raf pef srw x3f 3fr erf kdc mos mrw iiq"},
};

// emplace keeps the first pair for an extension, so if two rows list the same one, the earlier
// row's category wins.
const std::unordered_map<std::string_view, std::string_view>& categoryMap() {
  static const auto map = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (const auto& [ext, key] : categoryTable()) m.emplace(ext, key);
    return m;
  }();
  return map;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // The second byte's range narrows for some lead bytes, rejecting overlong forms after E0 and F0
  // and code points past U+10FFFF after F4; C0, C1 and F5 to FF are never accepted as lead bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the string counts as invalid, so nothing is read past the
  // end.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// Code point of the valid sequence of length n at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  if (n == 1) return b(i);
  // The lead byte keeps 7 - n payload bits: for C3 A9, 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 =
  // 0xE9.
  char32_t cp = b(i) & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

bool isSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte length of the whitespace character that ends s, or 0.
std::size_t trailingSpace(std::string_view s) {
  // Endings of one to three bytes are tried; every code point isSpace accepts takes at most three
  // bytes.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::size_t i = s.size() - n;
    if (utf8Length(s, i) == n && isSpace(decode(s, i, n))) return n;
  }
  return 0;
}

// The longest prefix of s of at most `limit` bytes that ends on a whole character.
std::string_view cutUTF8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Names longer than kMaxNameBytes are cut to kKeptBytes and get their extension back: a 200-byte
// name ending in ".mp4" becomes 170 + 4 = 174 bytes.
constexpr std::size_t kMaxNameBytes = 180;
constexpr std::size_t kKeptBytes = 170;
// The file system's limit on one name; an "extension" that would pass it is not kept.
constexpr std::size_t kNameMax = 255;

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& categoryTable() {
  static const auto table = [] {
    std::vector<std::pair<std::string_view, std::string_view>> t;
    for (const auto& row : kCategories) {
      std::string_view exts = row.extensions;
      while (!exts.empty()) {
        auto sp = exts.find(' ');
        t.emplace_back(exts.substr(0, sp), row.key);
        exts = sp == std::string_view::npos ? std::string_view() : exts.substr(sp + 1);
      }
    }
    return t;
  }();
  return table;
}

std::string categoryOf(std::string_view name) {
  // The last separator decides: in "dir.v2/file" it is the slash, so a dot in a folder name is
  // never taken for an extension.
  auto at = name.find_last_of("./\\");
  if (at == std::string_view::npos || name[at] != '.') return std::string(kOtherCategory);
  std::string ext(name.substr(at + 1));
  // Lowercases ASCII letters only; "PHOTO.JPG" looks up "jpg", and "a.tar.gz" looks up "gz".
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto& map = categoryMap();
  auto it = map.find(ext);
  return std::string(it == map.end() ? kOtherCategory : it->second);
}

fs::path folderFor(std::string_view category, const Settings& settings) {
  fs::path folder(settings.Folder);
  if (!settings.CategoryFolders) return folder;
  // The subfolder name is the translation of "cat." plus the category, so it follows the current
  // language.
  return folder / shell::T(std::string("cat.").append(category));
}

std::string safeName(std::string_view name) {
  static constexpr std::string_view kReserved = "<>:\"/\\|?*";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = utf8Length(name, i);
    if (n == 0) {  // a byte that is not UTF-8 could not be stored or shown as it is
      out += '_';
      ++i;
      continue;
    }
    char c = name[i];
    // Control bytes below 32 and the characters in kReserved become '_'; multi-byte characters are
    // copied whole.
    if (n == 1 && (static_cast<unsigned char>(c) < 32 || kReserved.find(c) != std::string_view::npos))
      out += '_';
    else
      out.append(name, i, n);
    i += n;
  }

  std::string_view s(out);
  // After the first pass the text is valid UTF-8, so decode always reads whole characters here.
  for (;;) {
    std::size_t n = utf8Length(s, 0);
    if (s.empty() || !isSpace(decode(s, 0, n))) break;
    s.remove_prefix(n);
  }
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return std::string(kDefaultName);
  if (s.size() <= kMaxNameBytes) return std::string(s);

  std::string_view ext;
  if (auto dot = s.rfind('.'); dot != std::string_view::npos) ext = s.substr(dot);
  std::string cut(cutUTF8(s, kKeptBytes));
  // With 170 kept bytes, the extension survives only up to 85 bytes, to stay within kNameMax.
  if (cut.size() + ext.size() <= kNameMax) cut += ext;
  return cut;
}

namespace {

fs::path candidate(const fs::path& folder, const std::string& stem, const std::string& ext, int n) {
  return folder / (stem + " (" + std::to_string(n) + ")" + ext);
}

// A name is taken when either the final file or its part exists, so an unfinished download keeps
// its name.
bool freeAt(const fs::path& p) {
  fs::path part = p;
  part += kPartSuffix;
  return !pathExists(p) && !pathExists(part);
}

void splitName(const fs::path& path, fs::path& folder, std::string& stem, std::string& ext) {
  folder = path.parent_path();
  std::string file = path.filename().string();
  // Only the last dot splits: "a.tar.gz" gives "a.tar" and ".gz", so candidates read "a.tar
  // (1).gz"; a name without a dot gets an empty ext.
  auto dot = file.rfind('.');
  ext = dot == std::string::npos ? std::string() : file.substr(dot);
  stem = file.substr(0, file.size() - ext.size());
}

}  // namespace

// Only checks and creates nothing; claimUnique is the variant that reserves the name.
fs::path unique(const fs::path& path) {
  if (freeAt(path)) return path;
  fs::path folder;
  std::string stem, ext;
  splitName(path, folder, stem, ext);
  for (int n = 1;; ++n) {
    fs::path c = candidate(folder, stem, ext, n);
    if (freeAt(c)) return c;
  }
}

Result<fs::path> claimUnique(const fs::path& path, PartKind kind) {
  fs::path folder;
  std::string stem, ext;
  splitName(path, folder, stem, ext);
  for (int n = 0;; ++n) {
    fs::path c = n == 0 ? path : candidate(folder, stem, ext, n);
    // An existing final file skips the name without touching its part path.
    if (pathExists(c)) continue;
    fs::path part = c;
    part += kPartSuffix;
    int rc;
    if (kind == PartKind::file) {
      // With O_EXCL, creation fails with EEXIST if the part already exists, so two claims cannot
      // get the same name; the descriptor is closed at once, leaving an empty part file as the
      // reservation. Folders are reserved the same way through mkdir.
      rc = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (rc >= 0) ::close(rc);
    } else {
      rc = ::mkdir(part.c_str(), 0755);
    }
    if (rc >= 0) return c;
    if (errno == EEXIST) continue;  // taken by someone else meanwhile, or a leftover: next name
    // Any other error, such as a missing folder or a denied permission, ends the search with a
    // system error that names the part path.
    return fail(systemError(part.string(), errno));
  }
}

}  // namespace qx::manager
