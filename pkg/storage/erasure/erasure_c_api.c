/* Drives the erasure library from C: compiled as C11, it proves that
 * erasure.h declares a C interface, and rebuilds two lost fragments. */
#include <isa-l/erasure_code.h>
#include <stdlib.h>
#include <string.h>

#include "pkg/storage/erasure/erasure.h"

/* Encodes a 4+2 stripe with technique 1, wipes one parity and one data fragment, and rebuilds both
   in place through the decoder set-up and selection calls. Returns 0, or a number from 1 to 5
   naming the step that failed. */
int kalvo_erasure_c_roundtrip(void);

enum { kK = 4, kM = 2, kLen = 64 };

int kalvo_erasure_c_roundtrip(void) {
  EncoderParams params = {kK, kM, 1};
  uint8_t frags[kK + kM][kLen];
  uint8_t saved[kK + kM][kLen];
  uint8_t *buffs[kK + kM];
  uint8_t *encode_matrix = NULL, *encode_tbls = NULL;
  uint8_t *decode_matrix = NULL, *decode_tbls = NULL;
  uint32_t *decode_index = NULL;
  uint8_t **source = NULL, **target = NULL;
  /* Parity fragment 5 comes before data fragment 0, so decode row 0 must pair with target[0],
     which is buffs[5]. */
  const int32_t lost[] = {5, 0, -1};
  int status = 0;
  int i, j;

  for (i = 0; i < kK + kM; ++i) {
    for (j = 0; j < kLen; ++j) frags[i][j] = (uint8_t)(i * 37 + j * 11);
    buffs[i] = frags[i];
  }
  if (kalvo_init_encoder((int32_t)params.Technique, (int32_t)params.K, (int32_t)params.M,
                         &encode_matrix, &encode_tbls) != 0)
    return 1;
  /* Overwrites the pattern in fragments 4 and 5 with real parity. */
  ec_encode_data(kLen, kK, kM, encode_tbls, buffs, buffs + kK);
  memcpy(saved, frags, sizeof frags);
  memset(frags[5], 0, kLen);
  memset(frags[0], 0, kLen);

  if (kalvo_init_decoder(lost, kK, kK + kM, 2, encode_matrix, &decode_matrix, &decode_tbls,
                         &decode_index) != 0) {
    status = 2;
  } else if (kalvo_get_source_target(2, kK, kM, lost, decode_index, buffs, &source, &target) != 0) {
    status = 3;
  } else {
    ec_encode_data(kLen, kK, 2, decode_tbls, source, target);
    /* 1000 bytes over 4 * 32 rounds up to 8 units, giving 8 * 32 = 256. */
    if (memcmp(saved, frags, sizeof frags) != 0)
      status = 4;
    else if (kalvo_calc_chunk_size(kK, 1000) != 256)
      status = 5;
  }
  /* Pointers still NULL after a failed step are harmless to free. */
  free(encode_matrix);
  free(encode_tbls);
  free(decode_matrix);
  free(decode_tbls);
  free(decode_index);
  free(source);
  free(target);
  return status;
}
