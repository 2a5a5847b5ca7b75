#pragma once
// The embedded data files of the segmenter (segmenter_data.cpp).
#include <string_view>

extern "C" {
extern const char drelm_seg_dict[], drelm_seg_dict_end[];
extern const char drelm_seg_emit[], drelm_seg_emit_end[];
extern const char drelm_seg_start[], drelm_seg_start_end[];
extern const char drelm_seg_trans[], drelm_seg_trans_end[];
}

namespace drelm {
inline std::string_view embedded(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace drelm
