// Statement parser throughput: a long MODEL effect list, a long PARMS value list with
// ranges, and a program with every statement, parsed over an in-memory data set.
#include <benchmark/benchmark.h>

#include <string>

#include "parse/grammar/grammar_descriptor.h"
#include "qor/abi/parser.h"
#include "qor/host/parser/statement_parser.h"

namespace {

// Measures the statement parser on generated and fixed program text, with a stub host in place of
// real data. BenchHost resolves every data set to the same handle and describes its variables as
// numeric, named v0, v1 and so on. The shared parse routine fills the grammar descriptor once and
// then parses the text with a new context, arena and outcome on each pass, so no pass builds on an
// earlier one. The benchmarks differ in the text and the variable count they give it.
class BenchHost : public qor::host::ParserHost {
 public:
  explicit BenchHost(int variables) : count_(variables) {}
  void* open_data_set(const std::string&, const std::string&, int) override { return &tag_; }
  void* default_data_set(int) override { return &tag_; }
  int variable_count(void*) override { return count_; }
  std::string variable_name(void*, int i) override { return "v" + std::to_string(i); }
  bool variable_is_numeric(void*, int) override { return true; }
  void write_log(const std::string&) override {}

 private:
  int count_;
  // Only its address is used, as a non-null data set handle.
  int tag_ = 0;
};

void parse(benchmark::State& state, const std::string& text, int variables) {
  qor::abi::GrammarDescriptor d;
  fill_grammar_descriptor(d);
  BenchHost host(variables);
  for (auto _ : state) {
    qor::abi::ParseContext ctx{};
    qor::host::ParseArena arena;
    qor::host::ParseOutcome outcome;
    qor::host::parse_step_statements(d, ctx, 0, nullptr, text, host, arena, outcome);
    // A failed parse may stop early and look fast, so it is reported as an error.
    if (ctx.parse_status != 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(ctx.first_statement);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_LongModel(benchmark::State& state) {
  std::string text = "tovarin; class";
  for (int i = 1; i < 200; ++i) text += " v" + std::to_string(i);
  text += "; model v0 =";
  // Both indexes stay within 1 to 199, the variables listed in the class statement, and leave v0
  // as the response; i = 30 gives v31*v12.
  for (int i = 0; i < state.range(0); ++i) text += " v" + std::to_string(1 + i % 199) + "*v" + std::to_string(1 + (i * 7) % 199);
  text += " / s cl;";
  parse(state, text, 200);
}
BENCHMARK(BM_LongModel)->Arg(100)->Arg(10000);

void BM_LongParms(benchmark::State& state) {
  std::string text = "tovarin; parms";
  for (int i = 0; i < state.range(0); ++i) text += " (" + std::to_string(i) + ".5)";
  // This range alone covers 1,999 values, on top of the single ones (0.5), (1.5) and so on.
  text += " (1 to 1000 by 0.5);";
  parse(state, text, 10);
}
BENCHMARK(BM_LongParms)->Arg(100)->Arg(10000);

void BM_AllStatements(benchmark::State& state) {
  const std::string text =
      "tovarin data=t noclprint=3 method=emreml(maxiter=5); class v1 v2; "
      "model v0 = v1 v2(v1) v3-v5 v1|v2@2 / s cl df=1 to 3 by 1; random intercept v1 / subject=v2 type=toep(2); "
      "repeated / type=un sub=v2 r=1 2; lsmeans v1 / diff=controlu('1') slice=(v1 v2); "
      "estimate 'e' v1 1 -1 | v2 1 (divisor=2); contrast 'c' v1 1, v1 -1 / chisq; parms (1) (2) / hold=1; "
      "output out=o p(blup)=p1 / alpha=0.1; performance details; nloptions tech=nrr maxiter=10 .; "
      "effect sp = spline(v3 / knotmethod=list(1 2) basis=tpf(noint)); effect m = mm(v1 v2 / weight=(v3 v4));";
  parse(state, text, 10);
}
BENCHMARK(BM_AllStatements);

}  // namespace

BENCHMARK_MAIN();
