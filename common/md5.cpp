/*
 * Computes MD5 through an EVP context that MD5Init creates once and then reuses, while a sticky
 * failed flag turns later updates into no-ops until the next MD5Init.
 */
#include "common/md5.h"

#include <openssl/evp.h>

#include <cstring>

void MD5Context::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

void MD5Init(MD5Context* context) {
    if (!context->evp) context->evp.reset(EVP_MD_CTX_new());
    context->failed = !context->evp || EVP_DigestInit_ex(context->evp.get(), EVP_md5(), nullptr) != 1;
}

void MD5Update(MD5Context* context, const std::uint8_t* input, std::size_t length) {
    if (!length || context->failed) return;
    if (!context->evp || EVP_DigestUpdate(context->evp.get(), input, length) != 1) context->failed = true;
}

void MD5Final(MD5Context* context, std::uint8_t digest[MD5HashSize]) {
    unsigned int size = 0;
    if (context->failed || !context->evp || EVP_DigestFinal_ex(context->evp.get(), digest, &size) != 1 ||
        size != MD5HashSize) {
        std::memset(digest, 0, MD5HashSize);
    }
    // This restart also resets failed, so after a failure the zeros are the only sign left.
    MD5Init(context);
}
