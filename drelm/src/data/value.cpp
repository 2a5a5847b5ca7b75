// Storage of DataValue: the tag byte, inline payloads and the reference-counted heap payloads.
// Invariant: a heap tag (is_heap_tag) means raw_[0..8) holds a pointer to a live payload whose
// count includes this value; every other tag holds its payload inline.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include <re2/re2.h>

#include "data/errors.hpp"
#include "data/heap.hpp"
#include "data/json.hpp"
#include "data/json_text.hpp"
#include "drelm/value.hpp"

namespace drelm {

using detail::HeapBlob;
using detail::HeapPayload;
using detail::JsonBox;
using detail::ListBox;
using detail::RegexBox;
using detail::VecBox;

// The smallest span that covers both, with any gap between them: offset 3 length 2 and offset 10
// length 4 give start 3, stop 14 and length 11.
SourceSpan SourceSpan::merge(const SourceSpan& other) const {
  std::uint64_t start = std::min(offset, other.offset);
  std::uint64_t stop = std::max(end(), other.end());
  return SourceSpan{start, stop - start};
}

std::string_view value_kind_name(ValueKind kind) {
  // Indexed by the number of the kind, so the order must follow ValueKind. The names are also the
  // variant tags of the MessagePack and tagged JSON forms, so changing one changes those formats.
  static constexpr std::string_view kNames[] = {"Null", "Bool",     "Num",  "Str", "Bytes",
                                                "Uuid", "Regex",    "List", "Set", "Vec",
                                                "Json", "Validity", "Bot"};
  return kNames[static_cast<int>(kind)];
}

// ---- heap handling

detail::HeapPayload* DataValue::heap() const {
  // raw_ is a byte array, so the pointer is copied out; reading it through a cast would break the
  // aliasing rules.
  HeapPayload* p;
  std::memcpy(&p, raw_, sizeof p);
  return p;
}

// Valid only for the heap tags of Str and Bytes, since the payload is taken to be a blob without a
// check. The view lasts as long as the payload.
std::string_view DataValue::heap_bytes() const {
  auto* b = static_cast<const HeapBlob*>(heap());
  return {b->data(), b->size};
}

// Relaxed is enough: whoever copies a value already holds a count, so the payload cannot go away
// meanwhile.
void DataValue::retain() const noexcept { heap()->refs.fetch_add(1, std::memory_order_relaxed); }

// Drops one count and frees the payload if it was the last. The tag and the raw bytes stay as they
// were, so the caller must overwrite or abandon the value afterwards.
void DataValue::release() noexcept {
  HeapPayload* p = heap();
  // Acquire-release makes what other threads did before dropping their counts visible to the one
  // that destroys the payload.
  if (p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The pointer has the base type, so the tag picks the type the payload was built as. List and
  // Set share ListBox.
  switch (tag_) {
    case kTagStrHeap:
    case kTagBytesHeap:
      HeapBlob::destroy(static_cast<HeapBlob*>(p));
      break;
    case kTagRegex:
      delete static_cast<RegexBox*>(p);
      break;
    case kTagList:
    case kTagSet:
      delete static_cast<ListBox*>(p);
      break;
    case kTagVec:
      delete static_cast<VecBox*>(p);
      break;
    case kTagJson:
      delete static_cast<JsonBox*>(p);
      break;
    default:
      break;
  }
}

// ---- builders

namespace {
template <class T>
void put_raw(unsigned char* raw, const T& v) {
  static_assert(sizeof(T) <= 23);
  std::memcpy(raw, &v, sizeof v);
}

// One more than the deepest item; refuses to pass kMaxValueNesting.
std::uint32_t list_nesting(const std::vector<DataValue>& items) {
  // Items report a stored nesting, so only one level is visited here: an empty list yields 1 and a
  // list holding it yields 2.
  std::uint32_t deepest = 0;
  for (const DataValue& item : items) deepest = std::max(deepest, item.nesting());
  // An item already at the limit would put this list one past it; a list that lands exactly on the
  // limit still passes.
  if (deepest >= kMaxValueNesting) throw report_value_too_deep(kMaxValueNesting, false);
  return deepest + 1;
}

}  // namespace

// Lists, sets and documents carry the number in their payload, so reading it costs the same at any
// depth. Other kinds count 0.
std::uint32_t DataValue::nesting() const {
  if (tag_ == kTagList || tag_ == kTagSet) return static_cast<const ListBox*>(heap())->nesting;
  if (tag_ == kTagJson) return static_cast<const JsonBox*>(heap())->nesting;
  return 0;
}

// Builds a Str or Bytes value: inline up to 23 bytes (tag base + length), else a heap blob.
struct DataValueAccess {
  static DataValue blob(std::string_view data, std::uint8_t inline_base, std::uint8_t heap_tag) {
    DataValue v;
    if (data.size() <= DataValue::kInline) {
      // An empty view may carry a null pointer, which memcpy must not be given.
      if (!data.empty()) std::memcpy(v.raw_, data.data(), data.size());
      // A text of 5 bytes gets the tag inline_base + 5, so the length takes no room in raw_.
      v.tag_ = static_cast<std::uint8_t>(inline_base + data.size());
    } else {
      // The heap tag is set only after the pointer is stored, so v at no point claims a payload it
      // does not hold.
      HeapPayload* p = HeapBlob::make(data.data(), data.size());
      put_raw(v.raw_, p);
      v.tag_ = heap_tag;
    }
    return v;
  }
};

DataValue DataValue::str(std::string_view text) {
  return DataValueAccess::blob(text, kTagInlineStr, kTagStrHeap);
}

DataValue DataValue::bytes(std::string_view data) {
  return DataValueAccess::blob(data, kTagInlineBytes, kTagBytesHeap);
}

DataValue DataValue::bytes(std::span<const std::uint8_t> data) {
  return bytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

DataValue DataValue::list(std::vector<DataValue> items) {
  // Computed first because it can throw, while box below is a raw pointer, and because items is
  // moved from afterwards.
  const std::uint32_t nesting = list_nesting(items);
  auto* box = new ListBox;
  box->nesting = nesting;
  box->items = std::move(items);
  DataValue v;
  // Converted to the base first, because heap() copies the same bits back as a HeapPayload
  // pointer.
  put_raw(v.raw_, static_cast<HeapPayload*>(box));
  v.tag_ = kTagList;
  return v;
}

// The items must already be in ascending data_value_cmp order without duplicates; nothing here
// checks it. A set is a list payload under another tag.
DataValue DataValue::set_from_sorted(std::vector<DataValue> items) {
  DataValue v = list(std::move(items));
  v.tag_ = kTagSet;
  return v;
}

// Items 2, 1, 2 are stored as 1, 2. The sort has to come first, as unique drops only neighbours
// that compare equal.
DataValue DataValue::set(std::vector<DataValue> items) {
  std::sort(items.begin(), items.end(),
            [](const DataValue& a, const DataValue& b) { return data_value_cmp(a, b) < 0; });
  auto last = std::unique(items.begin(), items.end(), [](const DataValue& a, const DataValue& b) {
    return data_value_cmp(a, b) == 0;
  });
  items.erase(last, items.end());
  return set_from_sorted(std::move(items));
}

DataValue DataValue::vec(Vector vec) {
  auto* box = new VecBox;
  box->vec = std::move(vec);
  DataValue v;
  put_raw(v.raw_, static_cast<HeapPayload*>(box));
  v.tag_ = kTagVec;
  return v;
}

DataValue DataValue::json(nlohmann::json doc) {
  // Measured while doc still holds the document; it is moved into the box below.
  const std::uint32_t nesting = json_nesting(doc);
  auto* box = new JsonBox;
  box->nesting = nesting;
  box->doc = std::move(doc);
  // Written from box->doc, since doc is spent by now. Keeping the text lets json_text() hand out a
  // view without serializing again.
  write_compact_json(box->doc, box->text);
  DataValue v;
  put_raw(v.raw_, static_cast<HeapPayload*>(box));
  v.tag_ = kTagJson;
  return v;
}

// The caller vouches that compiled was built from pattern: the two are stored side by side and not
// compared.
DataValue DataValue::regex(std::string_view pattern, std::shared_ptr<const re2::RE2> compiled) {
  auto* box = new RegexBox;
  box->pattern = std::string(pattern);
  box->compiled = std::move(compiled);
  DataValue v;
  put_raw(v.raw_, static_cast<HeapPayload*>(box));
  v.tag_ = kTagRegex;
  return v;
}

// Gives nullopt when RE2 rejects the pattern, with RE2's message in *error unless error is null.
std::optional<DataValue> DataValue::compile_regex(std::string_view pattern, std::string* error) {
  re2::RE2::Options options;
  // RE2 would otherwise log a bad pattern itself; here the caller gets the message instead.
  options.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    if (error != nullptr) *error = re->error();
    return std::nullopt;
  }
  return regex(pattern, std::move(re));
}

// ---- readers

std::string_view DataValue::regex_pattern() const {
  // This reader and those below cast the payload by what the caller claims the kind to be, so the
  // kind must be tested first; the assert is gone in release builds.
  assert(is_regex());
  return static_cast<const RegexBox*>(heap())->pattern;
}

const re2::RE2& DataValue::get_regex() const {
  assert(is_regex());
  return *static_cast<const RegexBox*>(heap())->compiled;
}

// Shares ownership, so the compiled pattern can outlive this value, unlike the reference from
// get_regex().
std::shared_ptr<const re2::RE2> DataValue::regex_shared() const {
  assert(is_regex());
  return static_cast<const RegexBox*>(heap())->compiled;
}

// Serves lists and sets alike. The span borrows from the payload and must not outlive the last
// value that holds it.
std::span<const DataValue> DataValue::get_list() const {
  assert(is_list() || is_set());
  return static_cast<const ListBox*>(heap())->items;
}

std::span<const DataValue> DataValue::get_set() const { return get_list(); }

const Vector& DataValue::get_vec() const {
  assert(is_vec());
  return static_cast<const VecBox*>(heap())->vec;
}

const nlohmann::json& DataValue::get_json() const {
  assert(is_json());
  return static_cast<const JsonBox*>(heap())->doc;
}

std::string_view DataValue::json_text() const {
  assert(is_json());
  return static_cast<const JsonBox*>(heap())->text;
}

// ---- UUID text

std::string UuidWrapper::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give digit groups of 8-4-4-4-12: 32 digits and 4
    // hyphens, the 36 reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<UuidWrapper> parse_hex32(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  UuidWrapper u;
  for (std::size_t i = 0; i < 16; ++i) {
    // Digits 2i and 2i + 1 make byte i, so "1f" gives 1 * 16 + 15 = 31.
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return u;
}

std::optional<UuidWrapper> parse_hyphenated(std::string_view t) {
  // The size is tested first, which keeps the fixed indexes in range.
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') {
    return std::nullopt;
  }
  std::string hex;
  hex.reserve(32);
  for (std::size_t i = 0; i < 36; ++i) {
    // A hyphen in any other place is kept and then refused by parse_hex32, as it is no hex digit.
    if (i != 8 && i != 13 && i != 18 && i != 23) hex.push_back(t[i]);
  }
  return parse_hex32(hex);
}
}  // namespace

// The length picks the form, since the accepted ones differ in size: 32 plain, 36 hyphenated, 38
// in braces and 45 with the prefix (9 + 36).
std::optional<UuidWrapper> UuidWrapper::parse(std::string_view t) {
  if (t.size() == 32) return parse_hex32(t);
  if (t.size() == 36) return parse_hyphenated(t);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    return parse_hyphenated(t.substr(1, 36));
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (t.size() == 45 && t.starts_with(kUrn)) return parse_hyphenated(t.substr(kUrn.size()));
  return std::nullopt;
}

// ---- ShortStr

ShortStr::ShortStr(std::string_view text) {
  if (text.size() <= kInline) {
    if (!text.empty()) std::memcpy(raw_, text.data(), text.size());
    // The last byte holds the unused room, not the length: "abc" stores kInline - 3 and a text
    // that fills the room stores 0.
    raw_[kInline] = static_cast<unsigned char>(kInline - text.size());
  } else {
    HeapBlob* b = HeapBlob::make(text.data(), text.size());
    std::memcpy(raw_, &b, sizeof b);
    raw_[kInline] = kHeap;
  }
}

namespace {
// The constructor stores a HeapBlob pointer here, not a HeapPayload pointer as DataValue does, so
// it is read back as that type.
HeapBlob* short_heap(const unsigned char* raw) {
  HeapBlob* b;
  std::memcpy(&b, raw, sizeof b);
  return b;
}
}  // namespace

ShortStr::ShortStr(const ShortStr& other) {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  // The copied bytes may be a pointer to a shared blob, which then needs a count for this holder.
  if (!is_inline()) short_heap(raw_)->refs.fetch_add(1, std::memory_order_relaxed);
}

ShortStr::ShortStr(ShortStr&& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  // Unused room of kInline means length 0, so the source becomes an empty inline text and its
  // destructor leaves the blob alone.
  other.raw_[kInline] = kInline;
}

ShortStr& ShortStr::operator=(const ShortStr& other) {
  if (this != &other) {
    // The copy takes its count before the move drops the old one, so assigning between two holders
    // of one blob cannot free it.
    ShortStr copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ShortStr& ShortStr::operator=(ShortStr&& other) noexcept {
  // Moving a text onto itself would otherwise drop its own blob and leave it empty.
  if (this != &other) {
    if (!is_inline()) {
      HeapBlob* b = short_heap(raw_);
      if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) HeapBlob::destroy(b);
    }
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[kInline] = kInline;
  }
  return *this;
}

ShortStr::~ShortStr() {
  if (!is_inline()) {
    HeapBlob* b = short_heap(raw_);
    if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) HeapBlob::destroy(b);
  }
}

std::string_view ShortStr::view() const {
  if (is_inline()) {
    return {reinterpret_cast<const char*>(raw_), kInline - raw_[kInline]};
  }
  const HeapBlob* b = short_heap(raw_);
  return {b->data(), b->size};
}

std::strong_ordering operator<=>(const ShortStr& a, const ShortStr& b) {
  return symbol_text_cmp(a, b);
}

std::strong_ordering symbol_text_cmp(const ShortStr& a, const ShortStr& b) {
  // The comparison is by unsigned bytes, and a prefix comes before the longer text.
  return a.view() <=> b.view();
}

}  // namespace drelm

namespace drelm {

std::int64_t saturating_f64_to_i64(double x) {
  // NaN compares false with both bounds and would reach the cast, which is undefined for it.
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; every double below it and at or above -2^63 fits.
  if (x >= 9223372036854775808.0) return INT64_MAX;
  // Strictly less, because -2^63 is INT64_MIN itself and converts exactly.
  if (x < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(x);
}

}  // namespace drelm
