/* Erasure-coding set-up over GF(2^8), built on ISA-L.
 *
 * A buffer is split into k data fragments (numbers 0 .. k-1) and m parity
 * fragments (k .. k+m-1). The functions here build the tables that ISA-L's
 * ec_encode_data() takes to compute parity and to rebuild lost fragments.
 *
 * Conventions:
 *  - Set-up functions return 0 on success and -1 on failure. On failure
 *    nothing is stored through any out-parameter and nothing is leaked.
 *  - A null pointer argument is refused with -1 wherever the call would
 *    read or write through it, before anything is obtained. Where the
 *    counts leave an input unread (an empty list, k = 0) it may be null,
 *    as the address of an empty array often is.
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

/* Upper bound of k + m: fragment numbers and GF(2^8) coefficients share one
 * byte, so larger codes repeat rows and some k survivors no longer
 * determine the data. */
#define KALVO_EC_MAX_FRAGMENTS 256

/* Builds the encoding matrix and the parity tables of a code with k data
 * and m parity fragments.
 *
 * technique 0 gives ISA-L's Vandermonde-style Reed-Solomon rows
 * (gf_gen_rs_matrix), technique 1 its Cauchy rows (gf_gen_cauchy1_matrix).
 * Any k rows of a Cauchy code are independent; a Vandermonde-style code
 * with k + m <= 10 has the same property, larger ones may not (k = 5, m = 6
 * is the smallest case), and kalvo_init_decoder then refuses the loss.
 *
 * On success *encode_matrix holds (k + m) * k bytes, row-major with k bytes
 * a row: rows 0 .. k-1 are the identity, rows k .. k+m-1 the parity
 * coefficients. *encode_tbls holds (k + m) * k * 32 bytes, of which the
 * first m * k * 32 are the ec_init_tables() expansion of the parity rows,
 * ready for ec_encode_data(len, k, m, *encode_tbls, data, parity); the rest
 * is room that is left unwritten.
 *
 * Returns -1 when encode_matrix or encode_tbls is null, for a technique
 * other than 0 or 1, k < 1, m < 0, k + m > KALVO_EC_MAX_FRAGMENTS, or when
 * memory runs out. */
int32_t kalvo_init_encoder(int32_t technique, int32_t k, int32_t m, uint8_t **encode_matrix,
                           uint8_t **encode_tbls);

/* Length of each of k fragments when split_len bytes are split into k:
 * 32 * ceil(split_len / (32 * k)), the smallest multiple of 32 whose k-fold
 * covers split_len. For example k = 4 and 1000 bytes give 256, and a
 * length of 0 gives 0.
 *
 * Returns 0 for k < 1 and when the result does not fit in 32 bits (k = 1
 * with split_len above 2^32 - 32). Never fails otherwise. */
uint32_t kalvo_calc_chunk_size(int32_t k, uint32_t split_len);

/* Prepares the rebuild of the fragments named in error_index.
 *
 * error_index holds exactly errs distinct fragment numbers, each in
 * 0 .. n-1, followed by -1; its order is the order of the decoding rows.
 * n = k + m is the number of rows of encode_matrix, the matrix that
 * kalvo_init_encoder made for the code; it is only read.
 *
 * The survivors are the k lowest-numbered fragments that the list does not
 * name. On success:
 *  - *decode_index holds their k numbers (uint32_t), ascending;
 *  - *decode_matrix holds n * k bytes; row l of its first errs rows
 *    rebuilds fragment error_index[l] from the survivors, the rest is room;
 *  - *decode_tbls holds n * k * 32 bytes; its first errs * k * 32 are the
 *    ec_init_tables() expansion of those rows.
 * Then ec_encode_data(len, k, errs, *decode_tbls, source, target), with the
 * buffers that kalvo_get_source_target selects, writes the lost fragments.
 *
 * Returns -1 when any of the five pointers is null (error_index even for
 * errs = 0, since its -1 is read), k < 1, n < k, n > KALVO_EC_MAX_FRAGMENTS,
 * errs < 0, errs > n - k, the list does not hold exactly errs entries before
 * its -1, an entry lies outside 0 .. n-1 or is named twice, the survivors'
 * rows are linearly dependent, or memory runs out. The list is read no
 * further than its first errs + 1 entries. */
int32_t kalvo_init_decoder(const int32_t *error_index, int32_t k, int32_t n, int32_t errs,
                           const uint8_t *encode_matrix, uint8_t **decode_matrix,
                           uint8_t **decode_tbls, uint32_t **decode_index);

/* Selects the buffers of a rebuild from buffs, the k + m fragment buffers
 * indexed by fragment number.
 *
 * On success *source holds k pointers, entry i being buffs[decode_index[i]],
 * and *target holds m pointers, entry l being buffs[error_index[l]] for
 * l < min(errs, m) and null beyond; errs <= 0 leaves every target null. The
 * entries point into the caller's buffers, which the blocks do not own. A
 * block for k = 0 or m = 0 is empty but still a block to free.
 *
 * Reads k entries of decode_index, min(errs, m) entries of error_index (the
 * list's -1 is not needed) and the entries of buffs that those name.
 * Returns -1 when source or target is null, when an input that is read is
 * null (decode_index for k > 0; error_index for errs > 0 and m > 0; buffs
 * in either case), k < 0, m < 0, any number read lies outside 0 .. k+m-1,
 * or memory runs out. So decode_index may be null for k = 0, error_index
 * for errs <= 0 or m = 0, and buffs when both hold. */
int32_t kalvo_get_source_target(int32_t errs, int32_t k, int32_t m, const int32_t *error_index,
                                const uint32_t *decode_index, uint8_t **buffs, uint8_t ***source,
                                uint8_t ***target);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_PKG_STORAGE_ERASURE_ERASURE_H_ */
