/* Erasure-coding set-up over GF(2^8), built on ISA-L.
 *
 * A buffer is split into k data fragments (numbers 0 .. k-1) and m parity
 * fragments (k .. k+m-1). The functions here build the tables that ISA-L's
 * ec_encode_data() takes to compute parity and to rebuild lost fragments.
 *
 * Conventions:
 *  - Set-up functions return 0 on success and -1 on failure. On failure
 *    nothing is stored through any out-parameter and nothing is leaked.
 *  - Every block handed back through an out-parameter comes from malloc()
 *    and belongs to the caller, who releases it with free().
 *  - Lists of lost fragments are int32_t arrays ended by -1 and passed
 *    together with their count (which does not include the -1).
 *  - No function keeps state; all may run on several threads at once.
 *
 * Usable from C and C++. */
#ifndef KALVO_PKG_STORAGE_ERASURE_ERASURE_H_
#define KALVO_PKG_STORAGE_ERASURE_ERASURE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Parameters of a code as every container header carries them. */
typedef struct EncoderParams {
  int64_t K;         /* data fragments */
  int64_t M;         /* parity fragments */
  int64_t Technique; /* 0 Vandermonde-style Reed-Solomon, 1 Cauchy */
} EncoderParams;

#ifdef __cplusplus
}
#endif

#endif /* KALVO_PKG_STORAGE_ERASURE_ERASURE_H_ */
