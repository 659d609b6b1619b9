// Digests of a data set's files and the record of a replacement under way (see pair_record.h).
// The digest is a four-lane multiply-rotate hash over 32-byte blocks, then the length and the
// tail: enough to tell apart two files of one size written moments apart, which is all the
// record asks of it (it is no defence against a file made to collide).
#include "dataset/pair_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <vector>

namespace qor::host::dataset {

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::string_view kHeader = "qor pair record 1";

std::uint64_t rotate_left(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The digest of a stream of bytes given in pieces of any size: the same for any cut.
class Digest {
 public:
  void add(const unsigned char* p, std::size_t n) {
    total_ += n;
    if (pending_size_ > 0) {
      const std::size_t take = std::min(n, kBlock - pending_size_);
      std::memcpy(pending_.data() + pending_size_, p, take);
      pending_size_ += take;
      p += take;
      n -= take;
      if (pending_size_ < kBlock) return;
      mix_block(pending_.data());
      pending_size_ = 0;
    }
    for (; n >= kBlock; p += kBlock, n -= kBlock) mix_block(p);
    std::memcpy(pending_.data(), p, n);
    pending_size_ = n;
  }

  FileDigest finish() const {
    std::uint64_t h = rotate_left(lanes_[0], 1) + rotate_left(lanes_[1], 7) + rotate_left(lanes_[2], 12) +
                      rotate_left(lanes_[3], 18);
    for (std::uint64_t lane : lanes_) h = (h ^ rotate_left(lane * kPrime2, 31) * kPrime1) * kPrime1 + kPrime4;
    h += total_;
    for (std::size_t i = 0; i < pending_size_; ++i) h = rotate_left(h ^ (pending_[i] * kPrime3), 11) * kPrime1;
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
    return FileDigest{true, total_, h};
  }

 private:
  static constexpr std::size_t kBlock = 32;

  void mix_block(const unsigned char* p) {
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      lanes_[i] = rotate_left(lanes_[i] + load_word(p + 8 * i) * kPrime2, 31) * kPrime1;
    }
  }

  std::array<std::uint64_t, 4> lanes_{kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
  std::array<unsigned char, kBlock> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

std::string digest_line(std::string_view key, const FileDigest& d) {
  if (!d.exists) return std::string(key) + " absent\n";
  char hex[17] = {};
  std::to_chars(hex, hex + 16, d.digest, 16);
  return std::string(key) + " " + std::to_string(d.bytes) + " " + hex + "\n";
}

bool parse_digest_line(std::istringstream& in, std::string_view key, FileDigest& out) {
  std::string line;
  if (!std::getline(in, line) || line.compare(0, key.size(), key) != 0 || line.size() <= key.size() ||
      line[key.size()] != ' ') {
    return false;
  }
  const std::string_view rest = std::string_view(line).substr(key.size() + 1);
  if (rest == "absent") {
    out = FileDigest{};
    return true;
  }
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  const char* end = rest.data() + rest.size();
  auto [bytes_end, bytes_error] = std::from_chars(rest.data(), rest.data() + space, out.bytes);
  auto [digest_end, digest_error] = std::from_chars(rest.data() + space + 1, end, out.digest, 16);
  out.exists = true;
  return bytes_error == std::errc{} && bytes_end == rest.data() + space && digest_error == std::errc{} &&
         digest_end == end;
}

// The whole text of a small file; false when it cannot be read.
bool read_small_file(const std::filesystem::path& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char piece[4096];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (1u << 16)) {
      const int reason = n < 0 ? errno : EFBIG;
      ::close(fd);
      errno = reason;
      return n == 0;
    }
    text.append(piece, static_cast<std::size_t>(n));
  }
}

}  // namespace

FileDigest digest_of_text(std::string_view text) {
  Digest d;
  d.add(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return d.finish();
}

bool digest_of_file(const std::filesystem::path& path, FileDigest& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out = FileDigest{};
    return errno == ENOENT;
  }
  Digest d;
  std::vector<unsigned char> piece(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    d.add(piece.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  out = d.finish();
  return true;
}

std::filesystem::path pair_record_path(const std::filesystem::path& csv) {
  const std::filesystem::path folder = csv.has_parent_path() ? csv.parent_path() : std::filesystem::path(".");
  return folder / ("." + csv.filename().string() + ".qorpair");
}

std::string format_pair_record(const PairRecord& record) {
  return std::string(kHeader) + "\n" + digest_line("old-side", record.old_side) +
         digest_line("new-side", record.new_side) + digest_line("new-csv", record.new_csv);
}

bool parse_pair_record(std::string_view text, PairRecord& out) {
  std::istringstream in{std::string(text)};
  std::string header;
  return std::getline(in, header) && header == kHeader && parse_digest_line(in, "old-side", out.old_side) &&
         parse_digest_line(in, "new-side", out.new_side) && parse_digest_line(in, "new-csv", out.new_csv);
}

DataSetStatus check_pair_record(const std::filesystem::path& csv, const std::filesystem::path& schema,
                                const std::string& display_name) {
  const std::filesystem::path record_path = pair_record_path(csv);
  std::string text;
  if (!read_small_file(record_path, text)) {
    if (errno == ENOENT) return {};
    return data_set_error(DataSetMessage::kUnreadablePairRecord, {display_name, record_path.string(), std::strerror(errno)});
  }
  PairRecord record;
  if (!parse_pair_record(text, record)) {
    return data_set_error(DataSetMessage::kUnreadablePairRecord, {display_name, record_path.string(), "not a record of this system"});
  }
  FileDigest side;
  FileDigest data;
  if (!digest_of_file(schema, side) || !digest_of_file(csv, data)) return {};  // the read itself says why
  // The side file comes first: the new one beside any CSV file but the new one is a mismatch.
  // (An old CSV file identical to the new one makes a sound pair with either side file.)
  if (side == record.new_side && side != record.old_side && data != record.new_csv) {
    return data_set_error(DataSetMessage::kInterruptedReplacement,
                          {display_name, schema.string(), csv.string(), display_name});
  }
  return {};
}

}  // namespace qor::host::dataset
