// Every statement, option, spelling and value class of the statement language, as cases:
// a program and the bits and slots its last statement (or, for "@0", the TOVARIN
// statement) must hold. Expected slots and bits are those the statement readers rely on.
//
// Expectation syntax, items separated by blanks:
//   bits=1,12     exactly these option bits are set (bits= for none)
//   v12=50        slot 12 given with value 50 ("." a missing value)
//   i2=[0,1]      32-bit list; d23=[1,.]  double list; t25=[a,b] text list; n1=[p] name list
//   s5=text       slot 5 given with the quoted text at +16
//   h11           slot 11 holds a data-set handle;  u14  slot 14 not given
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "parse/statement_names.h"
#include "parser_test_host.h"
#include "qor/abi/optimizer_bridge.h"

using namespace qor::abi;

namespace {

// Runs one-line programs through the statement parser and compares the resulting statement node
// with a compact expectation string. Each table row passes through the parameterized suite to
// check_case, which parses it in its own ParsedStep, chooses the node to inspect, then checks the
// expectation item by item. Every table is instantiated under its own prefix, so row names such as
// "Bits" may recur between tables. A separate test ties the NLOPTIONS technique and update names
// to the constants of the optimization library.
struct StatementCase {
  // Becomes the last part of the GoogleTest name through case_name, so it must be non-empty, made
  // of ASCII letters, digits or underscores, and unique within its table.
  const char* name;
  const char* program;   // statements after "tovarin data=trial;" (unless it starts with "tovarin")
  const char* expected;
};

// Drops the first and last characters without looking at them, so the caller must pass a bracketed
// list: "[4,.,6]" gives "4", "." and "6", and "[]" gives an empty vector.
std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::string inner = s.substr(1, s.size() - 2);
  if (inner.empty()) return out;
  std::stringstream ss(inner);
  // Commas always separate, so an element can't contain one, and a trailing comma adds no empty
  // last element.
  for (std::string item; std::getline(ss, item, ',');) out.push_back(item);
  return out;
}

// A lone "." becomes NaN, the form in which these tests compare missing values. Other text goes to
// std::stod, which reads exponents such as 1e-8 and throws when no number can be read.
double number_of(const std::string& s) { return s == "." ? NAN : std::stod(s); }

// NaN is unequal even to itself, so two missing values need their own test. Other numbers are
// compared exactly, with no tolerance: an expected 0.1 matches only the very double that std::stod
// yields for "0.1".
bool same_number(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The ASSERT checks guard the reads that follow them and leave this function at the first failure,
// while the EXPECT checks let the remaining items of the same row still be reported.
void check_case(const StatementCase& c) {
  SCOPED_TRACE(c.name);
  std::string program = c.program;
  // A prefix test: rfind with position 0 can match only at the start. "by a b;" is therefore
  // parsed as "tovarin data=trial; by a b;", while "tovarin noclprint=5;" is passed on unchanged
  // and gets no DATA= option.
  bool procedure = program.rfind("tovarin", 0) == 0;
  ParsedStep step;
  step.parse(procedure ? program : "tovarin data=trial; " + program);
  // Slots are worth comparing only after a successful parse; on failure the parser's log is
  // printed with the assertion.
  ASSERT_EQ(step.context.parse_status, 0) << step.log_text();
  std::string expected = c.expected;
  // The last node suits statements that own their options. BY, CLASS, ID and WEIGHT rows need "@0"
  // instead, because their lists are held by the procedure statement's node.
  const StatementNode* node = step.last_node();
  if (expected.rfind("@0", 0) == 0) {
    node = step.node(0);
    expected = expected.substr(2);
  }
  ASSERT_NE(node, nullptr);
  std::stringstream ss(expected);
  bool bits_checked = false;
  // Extraction with >> skips the blank left after "@0" and ends an item at the next blank. No
  // expected value can contain a blank, which is why lists are written as [1,2] and not [1, 2].
  for (std::string item; ss >> item;) {
    char kind = item[0];
    // This must be recognized before the slot number is read: "bits=" has no digits after its
    // first letter, so std::stoi below would throw on "its".
    if (item.rfind("bits=", 0) == 0) {
      bits_checked = true;
      std::vector<int> want;
      std::stringstream bs(item.substr(5));
      for (std::string b; std::getline(bs, b, ',');) want.push_back(std::stoi(b));
      // The whole set is compared, so an extra bit fails as surely as a lacking one, and "bits="
      // demands that none is set. Vector equality also depends on order; the tables list bit
      // numbers in ascending order.
      EXPECT_EQ(set_bits(*node), want);
      continue;
    }
    size_t eq = item.find('=');
    // The letter occupies position 0, so the digits run for eq - 1 characters. In "v12=50" the
    // sign is at 3 and two characters, "12", are read; in "h11" there is no sign and the rest of
    // the item is the number.
    int slot = std::stoi(item.substr(1, eq == std::string::npos ? std::string::npos : eq - 1));
    // Has to precede the indexing below, since a slot number past the node's option array would
    // read outside it.
    ASSERT_LT(slot, node->slot_count) << item;
    const OptionSlot& s = node->options[slot];
    std::string rhs = eq == std::string::npos ? "" : item.substr(eq + 1);
    switch (kind) {
      case 'v':
        // Given and value are separate facts: "v77=." wants an option that was written with a
        // missing value, whereas "u13" wants one that was not given a value at all.
        EXPECT_EQ(s.given, 1) << item;
        EXPECT_TRUE(same_number(s.value, number_of(rhs))) << item << " got " << s.value;
        break;
      case 's':
        EXPECT_EQ(s.given, 1) << item;
        // The pointer is read as a zero-terminated string on the next line, so a null must end the
        // case here.
        ASSERT_NE(s.items, nullptr) << item;
        EXPECT_EQ(std::string(static_cast<const char*>(s.items)), rhs) << item;
        break;
      case 'i': {
        std::vector<int> want;
        for (const auto& e : split_list(rhs)) want.push_back(std::stoi(e));
        EXPECT_EQ(slot_ints(*node, slot), want) << item;
        break;
      }
      case 'd': {
        std::vector<std::string> want = split_list(rhs);
        std::vector<double> got = slot_doubles(*node, slot);
        // The loop indexes both vectors by the expected size, so the sizes must agree first.
        // Elements are then compared one at a time because plain vector equality would reject a
        // list holding a missing value, such as [4,.,6].
        ASSERT_EQ(got.size(), want.size()) << item;
        for (size_t k = 0; k < want.size(); ++k)
          EXPECT_TRUE(same_number(got[k], number_of(want[k]))) << item << " element " << k << " got " << got[k];
        break;
      }
      case 't':
        EXPECT_EQ(slot_texts(*node, slot), split_list(rhs)) << item;
        break;
      case 'n':
        EXPECT_EQ(slot_names(*node, slot), split_list(rhs)) << item;
        break;
      case 'h':
        EXPECT_EQ(s.given, 1) << item;
        // Only the presence of a handle is checked; which data set it refers to is not compared,
        // so "h11" says the same for a named and a defaulted data set.
        EXPECT_NE(s.handle, nullptr) << item;
        break;
      case 'u':
        EXPECT_EQ(s.given, 0) << item;
        break;
      default:
        // Catches a mistyped kind letter in a table, which would otherwise pass without checking
        // anything.
        FAIL() << "bad expectation " << item;
    }
  }
  // Makes the bits item mandatory. Without it a row that checks only slots would not notice an
  // option that also sets an unexpected bit.
  EXPECT_TRUE(bits_checked) << "every case states its bits";
}

class StatementCases : public ::testing::TestWithParam<StatementCase> {};
// A failed ASSERT in check_case returns only from that function, not from the test body, so code
// added after this call would still run.
TEST_P(StatementCases, FillsSlotsAndBits) { check_case(GetParam()); }

std::string case_name(const ::testing::TestParamInfo<StatementCase>& info) { return info.param.name; }

// ---- TOVARIN ----------------------------------------------------------------------------
const StatementCase kProcedureCases[] = {
    {"Bare", "tovarin;", "@0 bits= h11 u9 u12"},
    {"DataNamed", "tovarin data=work.trial;", "@0 bits= h11"},
    {"DataOptions", "tovarin data=trial(where=(a>1) keep=y a);", "@0 bits= h11"},
    {"Noclprint", "tovarin noclprint;", "@0 bits= v9=0"},
    {"NoclprintN", "tovarin noclprint=5;", "@0 bits= v9=5"},
    {"Maxclprint", "tovarin maxclprint=0;", "@0 bits= v10=0"},
    {"PrintBits", "tovarin noprint noinfo mmeq simple sparsity;", "@0 bits=71,72,73,74,75"},
    {"Lognote", "tovarin lognote;", "@0 bits=34"},
    {"UpdateSpelling", "tovarin update;", "@0 bits=34"},
    {"NamelenLow", "tovarin namelen=20;", "@0 bits= v12=20"},
    {"NamelenHigh", "tovarin namelen=200;", "@0 bits= v12=200"},
    {"Singular", "tovarin singular=1e-10 singchol=0.5 singres=1;", "@0 bits= v14=1e-10 v19=0.5 v20=1"},
    {"OrderData", "tovarin order=data;", "@0 bits= v22=1"},
    {"OrderFormatted", "tovarin order=formatted;", "@0 bits= v22=2"},
    {"OrderFreq", "tovarin order=freq;", "@0 bits= v22=3"},
    {"OrderInternal", "tovarin order=internal;", "@0 bits= v22=4"},
    {"IterationBits", "tovarin noitprint nlprint itdetails nofit;", "@0 bits=2,13,15,33"},
    {"IcNone", "tovarin ic=none;", "@0 bits= v41=1"},
    {"InfocritPq", "tovarin infocrit=pq;", "@0 bits= v41=2"},
    {"IcQ", "tovarin ic=q;", "@0 bits= v41=3"},
    {"MethodReml", "tovarin method=reml;", "@0 bits= v6=1"},
    {"MethodEmreml", "tovarin method=emreml;", "@0 bits= v6=3"},
    {"EmremlOptions", "tovarin method=emreml(fconv=1e-8 xconv=1e-6 absfconv=0 absxconv=2 maxiter=50);",
     "@0 bits= v6=3 v43=1e-8 v44=1e-6 v45=0 v46=2 v42=50"},
    {"HiddenOptions", "tovarin noprofile hessfidi dud;", "@0 bits=8,49,50"},
    {"Blup", "tovarin blup=sol;", "@0 bits=51 h48"},
    {"BlupOptions", "tovarin blup(method=ioc maxiter=10 tol=1e-6 itprint=2)=sol;",
     "@0 bits=51 h48 v49=2 v50=10 v52=1e-6 v51=2"},
    {"BlupDirect", "tovarin blup(method=direct tolerance=0.1)=sol;", "@0 bits=51 v49=1 v52=0.1"},
    {"BlupIod", "tovarin blup(method=iod)=sol;", "@0 bits=51 v49=3"},
    {"Ranks", "tovarin ranks;", "@0 bits=35"},
    {"RankSpelling", "tovarin rank;", "@0 bits=35"},
};
// These programs consist of the procedure statement alone. "Bare" expects h11 although no data set
// is named, so a default one is opened. An option's plain form can still store a number: noclprint
// gives v9=0 and noclprint=5 gives v9=5. The BLUP methods direct, ioc and iod are stored as 1, 2
// and 3, and tol and tolerance fill the same slot 52.
INSTANTIATE_TEST_SUITE_P(Procedure, StatementCases, ::testing::ValuesIn(kProcedureCases), case_name);

// ---- BY, CLASS, ID, WEIGHT (into the TOVARIN statement) -----------------------------
const StatementCase kProcedureListCases[] = {
    {"By", "by a b;", "@0 bits= i0=[2,3]"},
    {"ByDescendingNotsorted", "by notsorted descending a b notsorted;", "@0 bits= i0=[2,3]"},
    {"Class", "class a b;", "@0 bits= i2=[2,3]"},
    {"TwoClassStatements", "class a; classes b c;", "@0 bits= i2=[2,3,4]"},
    {"ClassRefFirst", "class a b(ref=first);", "@0 bits= i2=[2,3] i53=[2] i54=[-1]"},
    {"ClassRefLastAndQuoted", "class a(reference=last) b(ref='lo');",
     "@0 bits= i53=[1,2] i54=[-2,-3] t55=[lo]"},
    {"ClassTruncate", "class a / truncate;", "@0 bits=32 u13"},
    {"ClassTruncateN", "class a / truncate=-1;", "@0 bits=32 v13=-1"},
    {"ClassGlobalRef", "class a / ref=first;", "@0 bits= i56=[-1]"},
    {"ClassGlobalRefLast", "class a / reference=last;", "@0 bits= i56=[-2]"},
    {"Id", "id a x1-x3;", "@0 bits= i3=[2,5,6,7]"},
    {"Weight", "weight dose;", "@0 bits= i4=[14]"},
    {"WeightsSpelling", "weights t;", "@0 bits= i4=[15]"},
};
// List entries are the numbers of trial's variables: a, b and c are 2, 3 and 4, x1-x3 are 5 to 7,
// dose is 14 and t is 15. A second CLASS statement appends to i2. For references, i53 holds the
// place in the CLASS list and i54 the choice: first is -1, last is -2, and a quoted level is -3
// with its text in t55. So a b(ref=first) gives i53=[2] and i54=[-1].
INSTANTIATE_TEST_SUITE_P(ProcedureLists, StatementCases, ::testing::ValuesIn(kProcedureListCases), case_name);

// ---- MODEL -----------------------------------------------------------------------------
const StatementCase kModelCases[] = {
    {"EmptyEffects", "model y = ;", "bits= i2=[1] i6=[0]"},
    {"Options", "model y = a / noint solution cl;", "bits=1,11,12"},
    {"SolutionSpelling", "model y = a / s;", "bits=12"},
    {"AlphaZeta", "model y = a / alpha=0.1 zeta=1e-8;", "bits= v15=0.1 v22=1e-8"},
    {"DdfmResidual", "model y = a / ddfm=residual;", "bits= v13=2"},
    {"DdfmRes", "model y = a / ddfm=res;", "bits= v13=2"},
    {"DdfmNone", "model y = a / ddfm=none;", "bits= v13=3"},
    {"DfList", "model y = a b / df=4 . 6;", "bits= d23=[4,.,6]"},
    {"DdfListRange", "model y = a / ddf=1 to 3;", "bits= d23=[1,2,3]"},
    {"DfListBy", "model y = a / df=(10 to 4 by -3);", "bits= d23=[10,7,4]"},
};
// Value lists are expanded before they are stored, and a range includes its end when a step lands
// on it: 10 to 4 by -3 becomes 10, 7, 4. A "." keeps its place in the list as a missing element.
INSTANTIATE_TEST_SUITE_P(Model, StatementCases, ::testing::ValuesIn(kModelCases), case_name);

// ---- RANDOM and REPEATED ---------------------------------------------------------------
const StatementCase kRandomCases[] = {
    {"Vc", "model y=a; random b / type=vc;", "bits= v4=1 u8"},
    {"Simple", "model y=a; random b / type=simple;", "bits= v4=1"},
    {"Cs", "model y=a; random b / type=cs;", "bits= v4=2"},
    {"CompoundSpelling", "model y=a; random b / type=compound;", "bits= v4=2"},
    {"Un", "model y=a; random b / type=un;", "bits= v4=3 v8=-999"},
    {"Unstructured", "model y=a; random b / type=unstructured;", "bits= v4=3 v8=-999"},
    {"Ar", "model y=a; random b / type=ar(1);", "bits= v4=4 v8=1"},
    {"Autoreg", "model y=a; random b / type=autoreg(1);", "bits= v4=4 v8=1"},
    {"Toep", "model y=a; random b / type=toep;", "bits= v4=6 v8=-999"},
    {"ToepBand", "model y=a; random b / type=toeplitz(2);", "bits= v4=6 v8=2"},
    {"Csh", "model y=a; random b / type=csh;", "bits= v4=17"},
    {"Chol", "model y=a; random b / type=chol;", "bits= v4=27 v8=-999"},
    {"Cholesky", "model y=a; random b / type=cholesky;", "bits= v4=27 v8=-999"},
    {"Root", "model y=a; random b / type=root;", "bits= v4=27 v8=-999"},
    {"Uc", "model y=a; random b / type=uc;", "bits= v4=30"},
    {"Uch", "model y=a; random b / type=uch;", "bits= v4=31"},
    {"Bits", "model y=a; random intercept b / solution cl nofullz;", "bits=6,13,16"},
    {"SBit", "model y=a; random b / s;", "bits=6"},
    {"Alpha", "model y=a; random b / alpha=0.01;", "bits= v5=0.01"},
    {"SubjectGroup", "model y=a; random b / subject=c group=a;", "bits= i2=[] i3=[]"},
    {"SubGrpSpellings", "model y=a; random b / sub=c grp=a;", "bits= i2=[] i3=[]"},
};
// A MODEL statement comes first in each program, and the RANDOM node is the last one and so the
// one checked. The type code is in v4, with synonyms sharing a code: chol, cholesky and root all
// give 27. Slot 8 takes the number in parentheses, or -999 when un, toep or chol is written
// without one: type=toep gives -999 and toeplitz(2) gives 2.
INSTANTIATE_TEST_SUITE_P(Random, StatementCases, ::testing::ValuesIn(kRandomCases), case_name);

// TYPE= uses the same codes and slots as in RANDOM. Each matrix option sets a bit and puts its
// numbers in a list of its own; r without numbers sets just bit 1, and r=1 2 adds d5=[1,2]. The
// slots don't follow the bits: rcorr sets bit 4 and fills d10, while ri sets bit 5 and fills d9.
const StatementCase kRepeatedCases[] = {
    {"NoEffect", "model y=a; repeated;", "bits="},
    {"TypeSubject", "model y=a; repeated t / type=ar(1) subject=c;", "bits= v4=4 v8=1"},
    {"RAlone", "model y=a; repeated t / subject=c r;", "bits=1"},
    {"RList", "model y=a; repeated t / subject=c r=1 2;", "bits=1 d5=[1,2]"},
    {"Matrices", "model y=a; repeated t / subject=c rc=1 rci=2 rcorr=3 ri=4;",
     "bits=2,3,4,5 d6=[1] d7=[2] d10=[3] d9=[4]"},
};
INSTANTIATE_TEST_SUITE_P(Repeated, StatementCases, ::testing::ValuesIn(kRepeatedCases), case_name);

// ---- TEST and LSMEANS ------------------------------------------------------------------
const StatementCase kTestCases[] = {
    {"Htype", "model y=a; test a / htype=3;", "bits= v3=3"},
    {"Bits", "model y=a; test a / e e3 chisq;", "bits=1,2,3"},
    {"Spellings", "model y=a; test a / est eiii;", "bits=1,2"},
    {"Df", "model y=a; test a / df=12;", "bits= v2=12"},
};
// Alternative spellings must land on the same bit: e and est on 1, e3 and eiii on 2. HTYPE= and
// DF= are stored as numbers and set no bit.
INSTANTIATE_TEST_SUITE_P(Test, StatementCases, ::testing::ValuesIn(kTestCases), case_name);

// Slot 7 tells the kinds of difference apart by negative codes: all -1, control -2, controlu -3,
// controll -4, anom -5. A plain diff sets bit 2 and leaves the slot not given, so a reader has to
// test given before reading the code.
const StatementCase kLsmeansCases[] = {
    {"Bits", "model y=a; lsmeans a / e cl cov corr;", "bits=1,3,8,9"},
    {"LsmeanSpelling", "model y=a; lsmean a / est;", "bits=1"},
    {"Diff", "model y=a; lsmeans a / diff;", "bits=2 u7"},
    {"DiffsAll", "model y=a; lsmeans a / diffs=all;", "bits=2 i7=[-1]"},
    {"PdiffControl", "model y=a; lsmeans a / pdiff=control;", "bits=2 i7=[-2]"},
    {"ControlValues", "model y=a; lsmeans a*b / diff=controlu('1' '2', lo hi);",
     "bits=2 i7=[-3] t9=[1,2,lo,hi] i11=[2,4]"},
    {"Controll", "model y=a; lsmeans a / diff=controll;", "bits=2 i7=[-4]"},
    {"Anom", "model y=a; lsmeans a / diff=anom;", "bits=2 i7=[-5]"},
    {"Numbers", "model y=a; lsmeans a / alpha=0.1 singular=1e-5 df=7;", "bits=13 v5=0.1 v3=1e-5 v4=7"},
    {"Epsilon", "model y=a; lsmeans a / epsilon=1e-6;", "bits= v3=1e-6"},
    {"Slice", "model y=a; lsmeans a*b / slice=a;", "bits="},
    {"SliceList", "model y=a; lsmeans a*b / slice=(a b);", "bits="},
};
// In "ControlValues" the comma separates two groups, but t9 holds all four values in one run.
// i11=[2,4] gives the running end of each group: values 1 to 2 belong to the first and 3 to 4 to
// the second. Quoted and bare values are stored alike.
INSTANTIATE_TEST_SUITE_P(Lsmeans, StatementCases, ::testing::ValuesIn(kLsmeansCases), case_name);

// ---- ESTIMATE and CONTRAST -------------------------------------------------------------
const StatementCase kEstimateCases[] = {
    {"TwoRows", "model y=a b; random c; estimate 'a' a 1 -1 | c 1, 'b' a 0 1;",
     "bits=2 t25=[a,b] i26=[1,2] d2=[1,-1,0,1] i3=[2,4] i4=[1,2] d12=[1] i13=[1] i14=[1,1]"},
    {"Intercept", "model y=a; estimate 'mu' intercept 1;", "bits= d2=[1] i3=[1] i4=[1] v10=0"},
    {"Divisor", "model y=a; estimate 'd' a 1 2 (divisor=3);", "bits= d22=[3] i23=[1]"},
    {"Options", "model y=a; estimate 'x' a 1 / e cl lower upper;", "bits=1,4,5,6"},
    {"TailSpellings", "model y=a; estimate 'x' a 1 / est lowertailed uppertailed;", "bits=1,5,6"},
    {"Numbers", "model y=a; estimate 'x' a 1 / singular=1e-4 df=3 alpha=0.2;", "bits= v6=1e-4 v15=3 v21=0.2"},
    {"DivisorList", "model y=a; estimate 'x' a 1 / divisor=2 .;", "bits= d9=[2,.]"},
    {"Subject", "model y=a; estimate 'x' a 1 / subject 1 2, 3;", "bits= d7=[1,2,3] i8=[2,3]"},
    {"GroupSpelling", "model y=a; estimate 'x' a 1 / grp -1;", "bits= d16=[-1] i17=[1]"},
    {"SignedCoefficients", "model y=a; estimate 'x' a +1 - 2 +-3;", "bits= d2=[1,-2,-3]"},
};
// "TwoRows" shows how nested lists are flattened. d2 holds the coefficients 1, -1, 0, 1; i3=[2,4]
// is where each effect's coefficients end, and i4=[1,2] where each row's effects end. Terms after
// the bar go the same way into d12, i13 and i14; row 'b' has none, so its end repeats the previous
// one, giving i14=[1,1]. Signs may stand apart from the number or combine: "- 2 +-3" reads as -2,
// -3.
INSTANTIATE_TEST_SUITE_P(Estimate, StatementCases, ::testing::ValuesIn(kEstimateCases), case_name);

// The coefficient slots match those of ESTIMATE, but one label covers all rows, so it is a single
// text in s5, not a list. In "Rows" only the second row has a part after the bar, hence i14=[0,1].
const StatementCase kContrastCases[] = {
    {"Label", "model y=a; contrast 'c1' a 1 -1;", "bits= s5=c1 d2=[1,-1] i3=[2] i4=[1]"},
    {"Rows", "model y=a; random b; contrast 'c' a 1 -1, a 0 1 | b 1;", "bits=2 i4=[1,2] i14=[0,1]"},
    {"Options", "model y=a; contrast 'c' a 1 / e chisq singular=0.5 df=2;", "bits=1,3 v6=0.5 v15=2"},
    {"EstEpsilon", "model y=a; contrast 'c' a 1 / est epsilon=0.5;", "bits=1 v6=0.5"},
    {"SubjectGroup", "model y=a; contrast 'c' a 1 / sub 1 group 2 3;", "bits= d7=[1] d16=[2,3] i17=[2]"},
};
INSTANTIATE_TEST_SUITE_P(Contrast, StatementCases, ::testing::ValuesIn(kContrastCases), case_name);

// ---- PARMS -----------------------------------------------------------------------------
const StatementCase kParmsCases[] = {
    {"OneGroup", "parms (1) (2.5);", "bits=1 d1=[1,2.5] i2=[1,2]"},
    {"BareList", "parms 1 2 3;", "bits= d1=[1,2,3] i2=[3]"},
    {"Ranges", "parms (1 to 3) (0.5, 1);", "bits=1 d1=[1,2,3,0.5,1] i2=[3,5]"},
    {"Options", "parms (1) / noiter mivque nobound holdall;", "bits=2,3,4,7"},
    {"Pnumder", "parms (1) / pnumder=2;", "bits=5 v7=2"},
    {"Parmsdata", "parms / parmsdata=work.trial;", "bits= h3"},
    {"Pdata", "parms / pdata=trial;", "bits= h3"},
    {"Hold", "parms (1) (2) / hold;", "bits=1,6"},
    {"EqconsAll", "parms (1) (2) / eqcons=all;", "bits=1,6,7"},
    {"HoldList", "parms (1) (2) / hold=1 2;", "bits=1,6 d4=[1,2]"},
    {"Bounds", "parms (1) (2) / lowerb=0 . upperb=. 10;", "bits=1 d5=[0,.] d6=[.,10]"},
};
// i2 holds running ends over all the values in d1: (1 to 3) (0.5, 1) expands to five values ending
// at 3 and 5, while a bare 1 2 3 is one group ending at 3. Bit 1 appears in the rows with two
// groups and not in those with one. hold sets bit 6, holdall bit 7, and eqcons=all both. A "." in
// a bounds list keeps the later bounds aligned with their parameters.
INSTANTIATE_TEST_SUITE_P(Parms, StatementCases, ::testing::ValuesIn(kParmsCases), case_name);

// ---- OUTPUT ----------------------------------------------------------------------------
const StatementCase kOutputCases[] = {
    {"PredNoblup", "output pred(noblup)=p;", "bits=1 d2=[-2] i3=[1] n1=[p] i4=[1] h33"},
    {"Statistics", "output out=o predicted stderr=se resid lcl ucl student pearson variance=v;",
     "bits=1,2,3,4,5,6,7,8 n5=[se] n29=[v] i8=[1] i12=[0] h33"},
    {"Spellings", "output data=o p std residual var;", "bits=1,2,3,8"},
    {"Variants", "output p(blup noblup)=a1;", "bits=1 d2=[-1,-2] i3=[2] n1=[a1]"},
    {"Options", "output p / novar nomiss allstats nounique alpha=0.1;", "bits=1,10,11,12,13 v34=0.1"},
};
// Each statistic owns a bit k from 1 to 8 and a block of four slots that starts at 4k-3. stderr is
// bit 2, so its name is in n5; variance is bit 8, so its name is in n29. Variants are codes in the
// block's first list, blup -1 and noblup -2, with their running end in the next. "PredNoblup"
// names no output data set and still expects the handle h33.
INSTANTIATE_TEST_SUITE_P(Output, StatementCases, ::testing::ValuesIn(kOutputCases), case_name);

// ---- PERFORMANCE -----------------------------------------------------------------------
const StatementCase kPerformanceCases[] = {
    {"All", "performance details threadlevelize levelizeonly;", "bits=1,2,3"},
    {"None", "performance;", "bits="},
};
INSTANTIATE_TEST_SUITE_P(Performance, StatementCases, ::testing::ValuesIn(kPerformanceCases), case_name);

// ---- NLOPTIONS -------------------------------------------------------------------------
const StatementCase kNloptionsCases[] = {
    {"TechniqueNone", "nloptions tech=none;", "bits= v41=1"},
    {"TechniqueSpellings", "nloptions technique=trureg;", "bits= v41=2"},
    {"Omethod", "nloptions omethod=nra;", "bits= v41=3"},
    {"Om", "nloptions om=nrr;", "bits= v41=4"},
    {"Oldrap", "nloptions tech=onr;", "bits= v41=6"},
    {"Marquardt", "nloptions tech=marquardt;", "bits= v41=8"},
    {"Dd", "nloptions tech=dd;", "bits= v41=9"},
    {"Quanew", "nloptions tech=quanew;", "bits= v41=10"},
    {"Hqn", "nloptions tech=hqn;", "bits= v41=12"},
    {"Cg", "nloptions tech=cg;", "bits= v41=13"},
    {"Nms", "nloptions tech=nms;", "bits= v41=14"},
    {"Nm2", "nloptions tech=nm2;", "bits= v41=15"},
    {"Qas", "nloptions tech=qas;", "bits= v41=16"},
    {"Lcp", "nloptions tech=lcp;", "bits= v41=20"},
    {"Vmcwd", "nloptions tech=vmcwd;", "bits= v41=21"},
    {"Updates", "nloptions update=ddfp;", "bits= v42=2"},
    {"UpdSpelling", "nloptions upd=cd;", "bits= v42=14"},
    {"UpdateBfgs", "nloptions update=bfgs;", "bits= v42=6"},
    {"Integers", "nloptions vs=2 lis=8 hescal=3 miniter=4 random=7;", "bits= v43=2 v40=8 v22=3 v34=4 v36=7"},
    {"Steps", "nloptions instep=0.5 sp=0.1 maxstep=2 10 infstep=1e6;", "bits= v25=0.5 v29=0.1 v32=2 v78=10 v23=1e6"},
    {"Dampstep", "nloptions dampstep;", "bits=1"},
    {"DampstepValue", "nloptions ds=2;", "bits=1 v10=2"},
    {"Maxiter", "nloptions maxiter=100 .;", "bits= v31=100 v77=."},
    {"Maxfunc", "nloptions maxfu=500 maxtime=60 fsize=1 xsize=0;", "bits= v30=500 v33=60 v17=1 v46=0"},
    {"Convergence",
     "nloptions abstol=1 absftol=1e-3 2 absgconv=0 absxtol=0 1 gconv=1e-8 3 xtol=0 fconv=1e-9 ftol2=0 gtol2=0 4;",
     "bits= v1=1 v2=1e-3 v70=2 v3=0 v4=0 v72=1 v20=1e-8 v76=3 v45=0 v12=1e-9 v11=0 v19=0 v75=4"},
    {"Restart", "nloptions nrestart=3;", "bits= v37=3"},
    {"Inhessian", "nloptions hesload=2;", "bits=6 v24=2"},
    {"Singulars", "nloptions sing=1e-8 asing=1 msing=2 vsing=3;", "bits= v39=1e-8 v5=1 v35=2 v44=3"},
    {"Constraints", "nloptions diahes lce=1 deactol=0.5 ldctol=0.1 covfuzz=0;", "bits=2 v27=1 v26=0.5 v28=0.1 v47=0"},
    {"PrintBits", "nloptions nop pall phis plong pshort psum phistparms nomiss;", "bits=7,8,9,10,12,13,14,17"},
    {"PrintSpellings", "nloptions noprint all history long short psummary;", "bits=8,9,10,12,13,14"},
    {"Socket", "nloptions socket=host1;", "bits= s48=host1"},
};
// Technique codes have gaps, so a new row can't be numbered by counting on. Options that accept
// two numbers keep the second in a distant slot: maxstep=2 10 fills v32 and v78, and maxiter=100 .
// fills v31 with 100 and v77 with a missing value. dampstep sets bit 1 with or without a number,
// and only a written number reaches v10.
INSTANTIATE_TEST_SUITE_P(Nloptions, StatementCases, ::testing::ValuesIn(kNloptionsCases), case_name);

// The statement hands TECHNIQUE= and UPDATE= to the optimization library as the codes of its
// interface: every name the library runs leaves the library's code, and every other
// technique name a code the library refuses.
TEST(NloptionsCodes, AreTheOptimizationLibraryCodes) {
  // Both slot numbers come from the statement's own names here, whereas kNloptionsCases writes 41
  // and 42 as literals; a change of layout has to be made in both places.
  constexpr int kTechniqueSlot = statement_names::nloptions::kSlotTechnique;
  constexpr int kUpdateSlot = statement_names::nloptions::kSlotUpdate;
  // Serves only as a marker in the table below and is not compared with the stored value, so a
  // refused technique may keep whatever code the statement gives it.
  constexpr std::int32_t kRefused = -1;
  const struct {
    const char* option;
    int slot;
    std::int32_t code;  // kRefused: a code that is not one of kLibraryTechniques
  } cases[] = {
      {"tech=none", kTechniqueSlot, kTechniqueNone},
      {"tech=trureg", kTechniqueSlot, kTechniqueTrustRegion},
      {"tech=newrap", kTechniqueSlot, kTechniqueNewtonRaphson},
      {"tech=nrridg", kTechniqueSlot, kTechniqueNewtonRidge},
      {"tech=dbldog", kTechniqueSlot, kTechniqueDoubleDogleg},
      {"tech=quanew", kTechniqueSlot, kTechniqueQuasiNewton},
      {"tech=congra", kTechniqueSlot, kTechniqueConjugateGradient},
      {"tech=nmsimp", kTechniqueSlot, kTechniqueNelderMead},
      {"tech=oldrap", kTechniqueSlot, kRefused},
      {"tech=levmar", kTechniqueSlot, kRefused},
      {"tech=hyquan", kTechniqueSlot, kRefused},
      {"tech=nmsim2", kTechniqueSlot, kRefused},
      {"tech=quadas", kTechniqueSlot, kRefused},
      {"tech=licomp", kTechniqueSlot, kRefused},
      {"tech=vmcwd", kTechniqueSlot, kRefused},
      {"update=dbfgs", kUpdateSlot, kUpdateDualBfgs},
      {"update=ddfp", kUpdateSlot, kUpdateDualDfp},
      {"update=bfgs", kUpdateSlot, kUpdateBfgs},
      {"update=dfp", kUpdateSlot, kUpdateDfp},
      {"update=pb", kUpdateSlot, kUpdatePowellBeale},
      {"update=fr", kUpdateSlot, kUpdateFletcherReeves},
      {"update=pr", kUpdateSlot, kUpdatePolakRibiere},
      {"update=cd", kUpdateSlot, kUpdateConjugateDescent},
  };
  // All rows share one test body, so a failed ASSERT ends the loop and the later names go
  // unchecked; the trace says which option was being parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ParsedStep step;
    step.parse(std::string("tovarin data=trial; nloptions ") + c.option + ";");
    ASSERT_EQ(step.context.parse_status, 0) << step.log_text();
    const StatementNode* node = step.last_node();
    ASSERT_NE(node, nullptr);
    ASSERT_LT(c.slot, node->slot_count);
    // The value is read only once the slot is known to be given, so a default left in the slot
    // can't pass for a parsed code.
    ASSERT_EQ(node->options[c.slot].given, 1);
    const double value = node->options[c.slot].value;
    if (c.code == kRefused) {
      // The slot holds a double while the predicate takes an integer code, hence the cast. The
      // requirement is only that the library does not recognize the code.
      EXPECT_FALSE(is_library_technique(static_cast<std::int32_t>(value))) << value;
    } else {
      // Exact comparison is sound because every 32-bit integer has an exact double representation.
      EXPECT_EQ(value, static_cast<double>(c.code));
    }
  }
}

// ---- EFFECT ----------------------------------------------------------------------------
const StatementCase kEffectCases[] = {
    {"Multimember", "effect mm1 = mm(a b / weight=(x1 x2) details(delimiter='+') noeffect stdize);",
     "bits=4,8,9 n1=[mm1] v2=1 i3=[2,3] i4=[5,6] t14=[+]"},
    {"MultimemberRowstd", "effect m = multimember(a b / rowstd);", "bits=9 v2=1"},
    {"Collection", "effect c1 = collection(x1-x3 / details);", "bits=4 v2=2 i3=[5,6,7]"},
    {"CollectionSpelling", "effect c1 = vars(a b);", "bits= v2=2"},
    {"SplineEqual", "effect sp = spline(dose / knotmethod=equal(4) degree=2 basis=tpf(noint nopowers));",
     "bits=5,6 v2=3 i3=[14] v13=1 v8=4 v5=2 v10=2"},
    {"SplineMultiscale", "effect sp = spl(dose / knotmethod=multiscale(startscale=1 endlevel=15));",
     "bits= v13=2 v11=1 v12=15"},
    {"SplineList", "effect sp = spline(dose / knotmethod=list(1 2 5) knotmin=-1 knotmax=10);",
     "bits= v13=3 d9=[1,2,5] v6=-1 v7=10"},
    {"SplineRangefractions", "effect sp = spline(dose / knotmethod=rangefractions(0.25 0.5));",
     "bits= v13=4 d9=[0.25,0.5]"},
    {"SplinePercentiles", "effect sp = spline(dose / knotmethod=percentiles(5));", "bits= v13=5 v8=5"},
    {"SplinePercentilelist", "effect sp = spline(dose / knotmethod=percentilelist(10 90));",
     "bits= v13=5 d8=[10,90]"},
    {"SplineBoundary", "effect sp = spline(dose / knotmethod=listwithboundary(0 1) basis=bspline);",
     "bits= v13=6 v10=1"},
    {"SplineBits", "effect sp = spline(dose / naturalcubic separate split details databoundary);",
     "bits=1,2,3,4,7"},
    {"SplineNatural", "effect sp = spline(dose / natural restricted);", "bits=1"},
    {"Polynomial", "effect pl = poly(a b / degree=2 mdegree=1 noseparate details);",
     "bits=4,20 v2=4 i3=[2,3] v15=2 v21=1"},
    {"PolynomialStandardize",
     "effect pl = polynomial(a / standardize(prefix='s_' method=wmoments)=centerscale);",
     "bits=21 t17=[s_] v20=2 v16=3"},
    {"PolynomialStandardizeNone", "effect pl = poly(a / standardize(prefix=none method=range)=none);",
     "bits=21,22 v20=3 v16=0"},
    {"PolynomialLabels",
     "effect pl = poly(a / monomialdegree=2 labelstyle=(exponent='^' expand includename productsymbol='x'));",
     "bits=23,24,25 s18=^ s19=x v21=2"},
    {"PolynomialProductNone", "effect pl = poly(a / labelstyle=productsymbol=none);", "bits=26"},
    {"Lag", "effect lg = lag(a / nlag=2 within=b period=t details(levels) designrole=dose);",
     "bits=1,4 v2=5 i3=[2] v22=2 i23=[3] i24=[15] i25=[14]"},
    {"LagWithinList", "effect lg = lag(a / within=(b c));", "bits= i23=[3,4]"},
};
// v2 tells the effect kinds apart: multimember 1, collection 2, spline 3, polynomial 4, lag 5. For
// splines v13 is the knot method, and the slots that matter depend on it: percentiles(5) and
// percentilelist(10 90) share code 5, but the first stores a count in v8 and the second a list in
// d8. Slot 8 thus has to be read according to the form that was written.
INSTANTIATE_TEST_SUITE_P(Effect, StatementCases, ::testing::ValuesIn(kEffectCases), case_name);

}  // namespace
