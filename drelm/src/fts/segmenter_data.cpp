// The segmenter's data files, embedded as they are: the word list ("word frequency tag" lines)
// and the Markov model's start, transition and emission log-probabilities (Python literals with
// \u escapes). DRELM_SEGMENTER_DATA is the folder of Debian's python3-jieba package data.
#include "fts/segmenter_data.hpp"

#define DRELM_EMBED(name, file)                                                   \
  asm(".section .rodata\n.global " #name "\n.global " #name "_end\n.balign 16\n" #name \
      ":\n.incbin \"" DRELM_SEGMENTER_DATA "/" file "\"\n" #name "_end:\n.byte 0\n.previous\n")

DRELM_EMBED(drelm_seg_dict, "dict.txt");
DRELM_EMBED(drelm_seg_emit, "finalseg/prob_emit.py");
DRELM_EMBED(drelm_seg_start, "finalseg/prob_start.py");
DRELM_EMBED(drelm_seg_trans, "finalseg/prob_trans.py");
