/*
 * Adds up rows times columns from the DIMENSION records of an XLS file without building any cells.
 * Opening the compound file checks the header, then loads the FAT, the directory, the mini FAT and
 * the mini stream in that order, since each later part is found through the earlier ones. Matching
 * streams are then joined from their sectors and handed to a record walker that keeps a running
 * sum. A chain that loops or points outside its table or data ends the whole count with an error.
 */
#include "docs/xls_guard.hpp"

#include <cstring>
#include <optional>
#include <vector>

namespace nusk::docs {

namespace {

constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFFFE;
// Sector numbers above this are markers such as END_OF_CHAIN, not places in the file.
constexpr std::uint32_t MAX_REGULAR = 0xFFFFFFFA;
constexpr std::uint16_t DIMENSION = 0x0200;

// Little-endian: bytes 00 02 give 0x0200. The casts to unsigned char keep a byte such as 0xFF from
// being sign-extended over the other half. The caller must make sure that both bytes exist.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

// Keeps a view of the file, which must outlive it, and its own copies of the tables, the directory
// and the mini stream.
class Compound {
 public:
  static std::expected<Compound, std::string> open(std::string_view bytes) {
    Compound c(bytes);
    // 512 bytes cover every header field read below: the 109 FAT sector numbers from 0x4C end
    // exactly at byte 512.
    if (bytes.size() < 512 ||
        bytes.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) {
      return std::unexpected(std::string("Invalid file header: not an XLS workbook"));
    }
    const unsigned shift = u16(bytes, 0x1E), mini_shift = u16(bytes, 0x20);
    // Allows sectors of 512 or 4096 bytes and mini sectors of 64, the size mini_chain relies on.
    // sector_ must be set before offset or sector_count is used.
    if ((shift != 9 && shift != 12) || mini_shift != 6) return c.broken();
    c.sector_ = std::size_t{1} << shift;
    c.mini_cutoff_ = u32(bytes, 0x38);
    // The FAT's sectors: 109 listed in the header, the rest in a chain of DIFAT sectors.
    std::vector<std::uint32_t> fat_sectors;
    const std::uint32_t fat_count = u32(bytes, 0x2C);
    for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) {
      fat_sectors.push_back(u32(bytes, 0x4C + 4 * i));
    }
    std::uint32_t difat = u32(bytes, 0x44);
    // The hop limit ends a DIFAT chain that loops. With 512-byte sectors, each one lists 127 FAT
    // sectors and its last four bytes name the next DIFAT sector.
    for (std::size_t hops = 0; fat_sectors.size() < fat_count && difat <= MAX_REGULAR; ++hops) {
      auto at = c.offset(difat);
      if (!at || hops > c.sector_count()) return c.broken();
      for (std::size_t i = 0; i + 1 < c.sector_ / 4 && fat_sectors.size() < fat_count; ++i) {
        fat_sectors.push_back(u32(bytes, *at + 4 * i));
      }
      difat = u32(bytes, *at + c.sector_ - 4);
    }
    if (fat_sectors.size() < fat_count) return c.broken();
    for (auto s : fat_sectors) {
      auto at = c.offset(s);
      if (!at) return c.broken();
      // Entry i of the joined table names the sector that follows sector i, so the FAT sectors
      // must be appended in their listed order.
      for (std::size_t i = 0; i < c.sector_ / 4; ++i) c.fat_.push_back(u32(bytes, *at + 4 * i));
    }
    auto directory = c.chain(u32(bytes, 0x30), c.fat_, c.sector_, false);
    if (!directory) return c.broken();
    c.directory_ = std::move(*directory);
    // The root entry fills the first 128 bytes and is read at 0x74 below; an empty directory chain
    // is stopped here.
    if (c.directory_.size() < 128) return c.broken();
    // The mini stream is the root entry's stream; the mini FAT is a stream of the FAT.
    auto mini_fat = c.chain(u32(bytes, 0x3C), c.fat_, c.sector_, true);
    if (!mini_fat) return c.broken();
    for (std::size_t i = 0; i + 4 <= mini_fat->size(); i += 4)
      c.mini_fat_.push_back(u32(*mini_fat, i));
    auto mini = c.chain(u32(c.directory_, 0x74), c.fat_, c.sector_, true);
    if (!mini) return c.broken();
    c.mini_stream_ = std::move(*mini);
    return c;
  }

  // Hands every stream named `name` (ASCII, any letter case) to `visit`, one at a time. All
  // streams together may not hold more than a few times the file: chains shared by several
  // entries would otherwise be read again and again.
  template <typename Visit>
  std::expected<void, std::string> each_stream(std::string_view name, Visit&& visit) {
    for (std::size_t at = 0; at + 128 <= directory_.size(); at += 128) {
      const std::string_view entry(directory_.data() + at, 128);
      if (entry[0x42] != 2 || !named(entry, name)) continue;  // 2: a stream
      const std::uint64_t size = u32(entry, 0x78);
      const std::uint32_t start = u32(entry, 0x74);
      // With a cutoff of 4096, a stream of 4095 bytes lies in the mini stream and one of 4096 in
      // regular sectors. The start number means something different in each.
      auto bytes = size < mini_cutoff_ ? mini_chain(start) : chain(start, fat_, sector_, true);
      if (!bytes) return std::unexpected(bytes.error());
      // Chains give whole sectors, so the tail is cut off: a 100-byte stream in two mini sectors
      // arrives as 128 bytes. A chain shorter than the declared size is broken.
      if (bytes->size() < size) return broken();
      bytes->resize(size);
      // The total carries over between calls, so lookups of different names share one limit.
      read_ += size;
      if (read_ > 4 * bytes_.size()) return broken();
      // The view points into a local string: `visit` must not keep it after returning.
      visit(std::string_view(*bytes));
    }
    return {};
  }

 private:
  explicit Compound(std::string_view bytes) : bytes_(bytes) {}
  std::unexpected<std::string> broken() const {
    return std::unexpected(std::string("The workbook is severely corrupted"));
  }
  std::size_t sector_count() const { return bytes_.size() / sector_; }
  std::optional<std::size_t> offset(std::uint32_t sector) const {
    // The header takes the place of one sector, hence the + 1: with 512-byte sectors, sector 0
    // starts at 512 and sector 2 at 1536. A sector cut off by the end of the file is refused.
    const std::size_t at = (static_cast<std::size_t>(sector) + 1) * sector_;
    if (sector > MAX_REGULAR || at + sector_ > bytes_.size()) return std::nullopt;
    return at;
  }

  // The sectors of a chain from `start`, joined; a chain that loops or leaves the file is
  // broken. `may_be_empty`: END_OF_CHAIN as the start gives nothing.
  std::expected<std::string, std::string> chain(std::uint32_t start,
                                                const std::vector<std::uint32_t>& fat,
                                                std::size_t size, bool may_be_empty) const {
    std::string out;
    if (start == END_OF_CHAIN && may_be_empty) return out;
    std::uint32_t s = start;
    for (std::size_t hops = 0; s != END_OF_CHAIN; ++hops) {
      auto at = offset(s);
      // A chain without repeats has at most one hop per FAT entry, so more hops prove a loop. The
      // range check must come before fat[s] is read.
      if (!at || s >= fat.size() || hops > fat.size()) return broken();
      out.append(bytes_.substr(*at, size));
      s = fat[s];
    }
    return out;
  }

  // Like chain, but numbers count 64-byte blocks from the start of the mini stream, with no header
  // to skip: block 2 starts at byte 128. The next block comes from the mini FAT.
  std::expected<std::string, std::string> mini_chain(std::uint32_t start) const {
    std::string out;
    std::uint32_t s = start;
    for (std::size_t hops = 0; s != END_OF_CHAIN; ++hops) {
      const std::size_t at = static_cast<std::size_t>(s) * 64;
      if (s >= mini_fat_.size() || hops > mini_fat_.size() || at + 64 > mini_stream_.size()) {
        return broken();
      }
      out.append(mini_stream_, at, 64);
      s = mini_fat_[s];
    }
    return out;
  }

  static bool named(std::string_view entry, std::string_view name) {
    const std::size_t length = u16(entry, 0x40);  // bytes, with the closing zero
    // Names are stored in two-byte units, so "Book" needs a length of 10. Comparing lengths first
    // also keeps a longer name with the same beginning from matching.
    if (length != 2 * (name.size() + 1)) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const std::uint16_t c = u16(entry, 2 * i);
      const auto lower = [](std::uint16_t x) { return x >= 'A' && x <= 'Z' ? x + 32 : x; };
      if (lower(c) != lower(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
  }

  std::string_view bytes_;
  std::size_t sector_ = 512;
  std::uint64_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_, mini_fat_;
  std::string directory_, mini_stream_;
  std::uint64_t read_ = 0;
};

}  // namespace

std::expected<std::uint64_t, std::string> xls_declared_cells(std::string_view bytes) {
  auto compound = Compound::open(bytes);
  if (!compound) return std::unexpected(compound.error());
  std::uint64_t cells = 0;
  constexpr std::uint64_t MANY = std::uint64_t{1} << 60;
  // Adds up to a ceiling instead of wrapping round, which could turn a huge sum into a small one.
  // `cells` never exceeds MANY, so the subtraction cannot underflow.
  auto add = [&](std::uint64_t n) { cells = n > MANY - cells ? MANY : cells + n; };
  auto count = [&](std::string_view s) {
    // A record is a type, a size and that many bytes of data. substr shortens a record cut off by
    // the end of the stream, so the tests below use the bytes present, not the declared size.
    for (std::size_t at = 0; at + 4 <= s.size();) {
      const std::uint16_t type = u16(s, at), size = u16(s, at + 2);
      const std::string_view data = s.substr(at + 4, size);
      if (type == DIMENSION && data.size() >= 14) {  // BIFF8: 32-bit rows
        // The fields are the row and column just past the used range, and the first used ones are
        // not subtracted: ends of 10 and 5 count as 50 cells even if the data starts at row 8.
        add(static_cast<std::uint64_t>(u32(data, 4)) * u16(data, 10));
      } else if (type == DIMENSION && data.size() >= 10) {
        add(static_cast<std::uint64_t>(u16(data, 2)) * u16(data, 6));
      }
      at += 4 + static_cast<std::size_t>(size);
    }
  };
  // Streams under both names are added together; a file with neither gives 0.
  for (const char* name : {"Workbook", "Book"}) {
    if (auto walked = compound->each_stream(name, count); !walked) {
      return std::unexpected(walked.error());
    }
  }
  return cells;
}

}  // namespace nusk::docs
