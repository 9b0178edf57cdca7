// SM3 and SM4 through the mbedtls md and cipher layers beside OpenSSL's EVP
// on the same inputs; after the usual table it prints, per algorithm and
// size, how many times faster mbedtls is (OpenSSL's time / mbedtls's time),
// and SM4-GCM beside anchors of the same build: our own SM4-CTR, mbedtls's
// AES-128-GCM and GHASH alone (GCM over additional data only).
//
// Run it with TEE_MBEDTLS_FASTPATH_OFF=all to see the portable code.
#include <mbedtls/cipher.h>
#include <mbedtls/md.h>
#include <mbedtls/sm4.h>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// 16 bytes make the 128-bit key that SM4 and AES-128 both take, so one key serves all ciphers
// here.
const std::vector<unsigned char> kKey(16, 0x2b);
// One whole block for CBC and CTR; GCM uses the first 12 bytes.
const std::vector<unsigned char> kIv(16, 0x42);

// The size is the argument added by register_all(): 16, 1024 or 16384, each a whole number of
// 16-byte blocks.
std::vector<unsigned char> input_of(benchmark::State& state) {
  return std::vector<unsigned char>(static_cast<size_t>(state.range(0)), 0x5a);
}

// Called after the loop, when the iteration count is final. Bytes per iteration are the input
// size, so the 13 bytes of additional data in GCM are not counted.
void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void mbedtls_sm3(benchmark::State& state) {
  const auto input = input_of(state);
  unsigned char digest[32];
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  // The last argument 0 asks for a plain hash without HMAC. The context is set up once, and starts
  // resets it for each message.
  mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SM3), 0);
  for (auto _ : state) {
    mbedtls_md_starts(&ctx);
    mbedtls_md_update(&ctx, input.data(), input.size());
    mbedtls_md_finish(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  mbedtls_md_free(&ctx);
  finish(state);
}

void openssl_sm3(benchmark::State& state) {
  const auto input = input_of(state);
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sm3();
  for (auto _ : state) {
    // Starts a new message in the same context, so allocating the context is not part of the time.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, input.data(), input.size());
    EVP_DigestFinal_ex(ctx, digest, &size);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  finish(state);
}

// One message per iteration: new IV, the whole input, finish.
void mbedtls_cipher(benchmark::State& state, mbedtls_cipher_type_t type, mbedtls_operation_t op) {
  const auto input = input_of(state);
  // The cipher layer asks for room for one block beyond the input, even where the output turns out
  // no longer than the input.
  std::vector<unsigned char> output(input.size() + 16);
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(type));
  mbedtls_cipher_setkey(&ctx, kKey.data(), 128, op);
  // Without this, encryption would add a block to each message, and decryption would look for
  // padding in input that has none. The setting applies to CBC, so CTR skips it.
  if (type == MBEDTLS_CIPHER_SM4_128_CBC) mbedtls_cipher_set_padding_mode(&ctx, MBEDTLS_PADDING_NONE);
  size_t size = 0;
  for (auto _ : state) {
    mbedtls_cipher_crypt(&ctx, kIv.data(), 16, input.data(), input.size(), output.data(), &size);
    benchmark::DoNotOptimize(output.data());
  }
  mbedtls_cipher_free(&ctx);
  finish(state);
}

void openssl_cipher(benchmark::State& state, const EVP_CIPHER* cipher, int encrypt) {
  const auto input = input_of(state);
  std::vector<unsigned char> output(input.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Expands the key once, before timing. The init inside the loop passes null for cipher and key,
  // which keeps both and sets just the IV.
  EVP_CipherInit_ex(ctx, cipher, nullptr, kKey.data(), kIv.data(), encrypt);
  // Matches the unpadded CBC on the mbedtls side, so both libraries process the same number of
  // blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0, tail = 0;
  for (auto _ : state) {
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kIv.data(), encrypt);
    EVP_CipherUpdate(ctx, output.data(), &n, input.data(), static_cast<int>(input.size()));
    // Writes after the n bytes of the update, since with padding off and whole blocks nothing
    // should be left to write at the front.
    EVP_CipherFinal_ex(ctx, output.data() + n, &tail);
    benchmark::DoNotOptimize(output.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  finish(state);
}

// ECB over many blocks: the module's multi-block entry (the cipher layer
// takes one ECB block per call).
void mbedtls_sm4_ecb(benchmark::State& state) {
  const auto input = input_of(state);
  std::vector<unsigned char> output(input.size());
  mbedtls_sm4_context ctx;
  mbedtls_sm4_init(&ctx);
  mbedtls_sm4_setkey_enc(&ctx, kKey.data(), 128);
  for (auto _ : state) {
    // The count is in blocks, not bytes: 16384 bytes of input make 1024 blocks in one call.
    mbedtls_sm4_crypt_ecb_blocks(&ctx, input.size() / 16, input.data(), output.data());
    benchmark::DoNotOptimize(output.data());
  }
  mbedtls_sm4_free(&ctx);
  finish(state);
}

// A TLS record: 13 bytes of additional data, the input, a 16-byte tag; or,
// with hash_only, GHASH alone: the input as additional data, no plaintext.
void mbedtls_gcm(benchmark::State& state, mbedtls_cipher_type_t type, bool hash_only) {
  const auto input = input_of(state);
  std::vector<unsigned char> output(input.size() + 16);
  const unsigned char record_aad[13] = {0};
  // For an input of 1024 bytes, a record has 13 bytes of additional data and 1024 of text, giving
  // 1040 bytes of output. With hash_only it is 1024 bytes of additional data and no text, giving
  // just the 16-byte tag.
  const unsigned char* aad = hash_only ? input.data() : record_aad;
  const size_t aad_size = hash_only ? input.size() : sizeof record_aad;
  const size_t text_size = hash_only ? 0 : input.size();
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(type));
  mbedtls_cipher_setkey(&ctx, kKey.data(), 128, MBEDTLS_ENCRYPT);
  size_t size = 0;
  for (auto _ : state) {
    // The output capacity counts the tag, which is appended to the text. The 12 is the IV length
    // and the last 16 the tag length.
    mbedtls_cipher_auth_encrypt_ext(&ctx, kIv.data(), 12, aad, aad_size, input.data(), text_size, output.data(),
                                    text_size + 16, &size, 16);
    benchmark::DoNotOptimize(output.data());
  }
  mbedtls_cipher_free(&ctx);
  finish(state);
}

// Keeps each benchmark's best time per iteration (the least disturbed of
// its repetitions, e.g. --benchmark_repetitions=5), to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The base class still prints the usual table; this adds the bookkeeping for print_ratios().
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Leaves out aggregates such as mean and median, which repetitions add as runs of their own,
      // and runs that reported an error.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.run_name.str();
      const double time = run.GetAdjustedCPUTime();
      const auto found = times_.find(name);
      // Repetitions share a name, so they fold into one entry: times of 210, 198 and 205 leave
      // 198.
      if (found == times_.end() || time < found->second) times_[name] = time;
    }
  }

  void print_ratios() const {
    std::printf("\nmbedtls speed relative to OpenSSL (>= 1.00: mbedtls as fast or faster)\n");
    print_header();
    // These names must match the prefixes in register_all(), or the row shows dashes.
    for (const char* algorithm : {"SM3", "SM4-ECB", "SM4-CBC-enc", "SM4-CBC-dec", "SM4-CTR"}) {
      print_row(algorithm, std::string(algorithm) + "/mbedtls/", std::string(algorithm) + "/openssl/");
    }
    std::printf("\nSM4-GCM relative to anchors of the same build (time of the anchor / time of SM4-GCM)\n");
    print_header();
    // The anchor's time goes on top here, so 0.80 means that SM4-GCM takes 1.25 times as long as
    // SM4-CTR.
    print_row("/ SM4-CTR", "SM4-GCM/mbedtls/", "SM4-CTR/mbedtls/");
    print_row("/ AES-GCM", "SM4-GCM/mbedtls/", "AES-128-GCM/mbedtls/");
  }

 private:
  static void print_header() { std::printf("%-12s %8s %8s %8s\n", "", "16 B", "1 KiB", "16 KiB"); }

  // The time of `below` divided by the time of `above`, per size.
  void print_row(const char* label, const std::string& above, const std::string& below) const {
    std::printf("%-12s", label);
    // The sizes are the name endings the library makes from the arguments in register_all(), so
    // the two lists have to change together.
    for (const char* size : {"16", "1024", "16384"}) {
      const auto ours = times_.find(above + size);
      const auto theirs = times_.find(below + size);
      // A benchmark left out by a filter or ended by an error has no entry, and its cell shows a
      // dash.
      if (ours == times_.end() || theirs == times_.end()) {
        std::printf(" %8s", "-");
      } else {
        // With 300 for `below` and 200 for `above` this prints 1.50. Both times must be in the
        // same unit, which holds because no benchmark here sets one.
        std::printf(" %8.2f", theirs->second / ours->second);
      }
    }
    std::printf("\n");
  }

  // Best CPU time per iteration, keyed by the full name, such as "SM3/mbedtls/1024".
  std::map<std::string, double> times_;
};

void register_all() {
  // Each argument becomes a benchmark of its own with the size appended to its name. Values after
  // the function in RegisterBenchmark are passed on to it after the state.
  auto sizes = [](benchmark::internal::Benchmark* b) { b->Arg(16)->Arg(1024)->Arg(16384); };
  sizes(benchmark::RegisterBenchmark("SM3/mbedtls", mbedtls_sm3));
  sizes(benchmark::RegisterBenchmark("SM3/openssl", openssl_sm3));
  sizes(benchmark::RegisterBenchmark("SM4-ECB/mbedtls", mbedtls_sm4_ecb));
  sizes(benchmark::RegisterBenchmark("SM4-ECB/openssl", openssl_cipher, EVP_sm4_ecb(), 1));
  sizes(benchmark::RegisterBenchmark("SM4-CBC-enc/mbedtls", mbedtls_cipher, MBEDTLS_CIPHER_SM4_128_CBC,
                                     MBEDTLS_ENCRYPT));
  sizes(benchmark::RegisterBenchmark("SM4-CBC-enc/openssl", openssl_cipher, EVP_sm4_cbc(), 1));
  sizes(benchmark::RegisterBenchmark("SM4-CBC-dec/mbedtls", mbedtls_cipher, MBEDTLS_CIPHER_SM4_128_CBC,
                                     MBEDTLS_DECRYPT));
  // The final 0 selects decryption. Unpadded CBC decrypts any whole blocks, so the constant input
  // serves as ciphertext.
  sizes(benchmark::RegisterBenchmark("SM4-CBC-dec/openssl", openssl_cipher, EVP_sm4_cbc(), 0));
  sizes(benchmark::RegisterBenchmark("SM4-CTR/mbedtls", mbedtls_cipher, MBEDTLS_CIPHER_SM4_128_CTR,
                                     MBEDTLS_ENCRYPT));
  sizes(benchmark::RegisterBenchmark("SM4-CTR/openssl", openssl_cipher, EVP_sm4_ctr(), 1));
  sizes(benchmark::RegisterBenchmark("SM4-GCM/mbedtls", mbedtls_gcm, MBEDTLS_CIPHER_SM4_128_GCM, false));
  sizes(benchmark::RegisterBenchmark("AES-128-GCM/mbedtls", mbedtls_gcm, MBEDTLS_CIPHER_AES_128_GCM, false));
  sizes(benchmark::RegisterBenchmark("GHASH/mbedtls", mbedtls_gcm, MBEDTLS_CIPHER_SM4_128_GCM, true));
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  // Removes the flags it knows from argv, so whatever remains for the next check is a mistyped or
  // foreign argument.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to wait until all runs are over, since the ratios pair the times of different benchmarks.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
