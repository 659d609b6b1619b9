// Builds A^-1 of the step's pedigree data set: three reads of the data set (count, collect the
// ids into the tree, set the parents), biological order, the inbreeding coefficients and
// Henderson's rules into a sparse matrix object, then the animal of each level of the fixed
// design's CLASS variable individual. Runs once per BY group, only with a pedigree request.
#include "mme/pedigree_inverse.h"

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "design/design_description.h"
#include "host/module_globals.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "levelize/row_access.h"
#include "mme/group_objects.h"
#include "mme/pedigree_table.h"
#include "qor/abi/missing_value.h"
#include "qor/abi/dataset.h"
#include "qor/abi/matrix_extension.h"
#include "state/step_options.h"
#include "state/group_work.h"

namespace {
// Returned when no matrix is made: no request, a variable not found, or too many animals.
// work.a_inverse is then null.
constexpr std::int32_t kNoMatrix = 1;
constexpr char16_t kTreeExtensionName[] = u"zqeavl";
constexpr std::int32_t kLargestAnimalCount = std::numeric_limits<std::int32_t>::max();

// A tree node: the tree's link words, the animal's number and role, then the id (one double,
// or the blank-padded bytes of a character id).
struct AnimalNode {
  // Once the tree has been turned into a list, links[0] is read as the pointer to the next node.
  void* links[2];
  // Holds the list position at first and the biological position after step 4, so a lookup gives a
  // final number only from then on.
  std::int32_t number;
  char role;  // 'M' once used as a sire, 'F' once used as a dam
  char reserved[3];
  // Must stay the last member: a character id starts here and runs on for id_length bytes. A node
  // with a 3-byte id is allocated as 24 + 3 = 27 bytes.
  double id;
};
constexpr std::int32_t kKeyOffset = offsetof(AnimalNode, id);
// The tree finds the key by this offset: two 8-byte links, the 4-byte number, the role and 3
// reserved bytes make 24.
static_assert(kKeyOffset == 24);

// The order ties together the names, the variable numbers, the types and the three id slots of the
// reader's row.
enum Variable : std::size_t { kIndividual, kSire, kDam, kVariableCount };
constexpr const char* kVariableNames[kVariableCount] = {"individual", "sire", "dam"};

void end_step_with_log_line(const char* text) {
  host_log_line("%s", text);
  end_step(kStatusAfterError);
}

// The descriptor of variable `number` (the host writes its address into the caller's record).
const VariableDescriptor* descriptor_of(void* data_set, std::uint32_t number) {
  unsigned char record[160] = {};
  host_variable_descriptor(data_set, number, reinterpret_cast<VariableDescriptor**>(record));
  const VariableDescriptor* d = nullptr;
  std::memcpy(&d, record, sizeof d);
  return d;
}

// The current record's three ids, numeric or as blank-padded text.
class PedigreeReader {
 public:
  // The row holds three slots of equal width, 8 bytes for numeric ids and the longest id's length
  // for character ones.
  PedigreeReader(void* data_set, char id_type, std::int32_t id_length) : data_set_(data_set), numeric_(id_type == 'N'),
        width_(numeric_ ? 8 : id_length) {
    row_.assign(static_cast<std::size_t>(width_) * kVariableCount, ' ');
  }

  // Needed before next(), which fetches through view_. Slots start at multiples of width_, while
  // each variable is bound with its own length: with lengths 8, 5 and 5 the slots start at 0, 8
  // and 16, and the two parents leave 3 bytes of their slots unused.
  bool bind(const std::uint32_t* numbers) {
    host_prepare_data_set(data_set_);
    if (host_create_record_view(data_set_, kVariableCount, &view_) != 0 || view_ == nullptr) return false;
    for (std::size_t k = 0; k < kVariableCount; ++k) {
      const VariableDescriptor* d = descriptor_of(data_set_, numbers[k]);
      const std::int32_t width = numeric_ ? 8 : (d != nullptr ? d->length : width_);
      if (host_bind_view_variable(view_, numbers[k], 0, static_cast<std::uintptr_t>(width_) * k, width, kBindStored, 0,
                                  0) != 0) {
        return false;
      }
    }
    return host_finish_view(view_) == 0;
  }

  // Restarts reading at each of the three passes of the build.
  void begin() { host_begin_pass(data_set_, kBeginPassCode, 0); }

  bool next() {
    if (!read_next_record(data_set_)) return false;
    // Tree keys cover the full id width, so the bytes behind a shorter variable have to be blanks
    // for the same id to match as individual, sire and dam.
    std::fill(row_.begin(), row_.end(), ' ');
    fetch_view_record(view_, row_.data());
    return true;
  }

  // Id k of the current record; false for an id that counts as 0 (0, missing, blank).
  bool id(std::size_t k, double* number, const char** text) const {
    // Only one output is set, the number or the text. The text points into row_, has no
    // terminating NUL, and holds its value only until the following next().
    const char* at = row_.data() + static_cast<std::size_t>(width_) * k;
    if (numeric_) {
      std::memcpy(number, at, sizeof *number);
      return !is_missing(*number) && !std::isnan(*number) && *number != 0.0;
    }
    *text = at;
    for (std::int32_t i = 0; i < width_; ++i)
      if (at[i] != ' ' && at[i] != '\0') return true;
    return false;
  }

 private:
  void* data_set_;
  void* view_ = nullptr;
  bool numeric_;
  std::int32_t width_;
  std::vector<char> row_;
};

// The tree and its nodes.
class AnimalTree {
 public:
  explicit AnimalTree(PedigreeTable* table) : r_(*table) {}

  std::size_t node_size() const {
    return r_.id_type == 'N' ? sizeof(AnimalNode) : kKeyOffset + static_cast<std::size_t>(r_.id_length);
  }

  // The node of an id, inserted when new; null when the pool or the tree cannot grow.
  AnimalNode* insert(double number, const char* text) {
    // The node is made before it is known whether the id is new. For a duplicate the tree hands
    // back the node it already holds, with its number and role intact, and the fresh one returns
    // to the pool; that also happens when the insert yields null.
    auto* node = static_cast<AnimalNode*>(r_.pool->allocate(r_.pool, static_cast<std::int64_t>(node_size()), kNamedPoolZeroFill));
    if (node == nullptr) return nullptr;
    // The key has to be in place first, because the tree compares nodes by it.
    set_key(node, number, text);
    auto* held = static_cast<AnimalNode*>(r_.tree->insert(r_.tree, node));
    if (held != node) r_.pool->free(r_.pool, node);
    return held;
  }

  // The animal of a numeric id, or of a character id of id_length bytes.
  AnimalNode* find_number(double number) const {
    // The buffer is 8 bytes for a numeric table, just enough for the double, so callers check
    // id_type before coming here.
    std::vector<char> key(node_size() - kKeyOffset, ' ');
    std::memcpy(key.data(), &number, sizeof number);
    return static_cast<AnimalNode*>(r_.tree->find(r_.tree, key.data()));
  }
  // Reads exactly id_length bytes from text, so a shorter id must be blank-padded by the caller.
  AnimalNode* find_text(const char* text) const {
    std::vector<char> key(node_size() - kKeyOffset, ' ');
    std::memcpy(key.data(), text, static_cast<std::size_t>(r_.id_length));
    return static_cast<AnimalNode*>(r_.tree->find(r_.tree, key.data()));
  }
  AnimalNode* find(double number, const char* text) const {
    return r_.id_type == 'N' ? find_number(number) : find_text(text);
  }

 private:
  void set_key(AnimalNode* node, double number, const char* text) const {
    if (r_.id_type == 'N') {
      node->id = number;
    } else {
      std::memcpy(reinterpret_cast<char*>(node) + kKeyOffset, text, static_cast<std::size_t>(r_.id_length));
    }
  }

  PedigreeTable& r_;
};

// Only the name is lowered, so wanted must be given in lower case. Trailing blanks of the name are
// ignored: "Individual  " with length 12 is cut to 10 and matches "individual".
bool same_name_ignoring_case(const char* name, std::int32_t length, const char* wanted) {
  const auto n = static_cast<std::int32_t>(std::strlen(wanted));
  while (length > 0 && name[length - 1] == ' ') --length;
  if (length != n) return false;
  for (std::int32_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != wanted[i]) return false;
  return true;
}

// Maps each level of the fixed design's CLASS variable individual to its animal.
void map_individual_levels(const GroupWork& work, PedigreeTable* table, const AnimalTree& tree) {
  const DesignDescription* fixed = work.designs.fixed;
  const ClassVariable* individual = nullptr;
  for (std::int32_t k = 0; fixed != nullptr && k < fixed->class_count; ++k) {
    const VariableDescriptor* d = fixed->classes[k].descriptor;
    // The loop runs on after a match, so the last matching CLASS variable would be taken.
    if (d != nullptr && same_name_ignoring_case(d->name, d->name_length, "individual")) individual = &fixed->classes[k];
  }
  if (individual == nullptr) {
    end_step_with_log_line("NO individual class in data");
    return;
  }
  if (individual->descriptor->type != kVariableNumeric) {
    end_step_with_log_line("NO individual class in data must be NUMERIC");
    return;
  }
  table->level_count = individual->level_count;
  // Four bytes per level, with room for at least one. No zero fill is requested because the loop
  // below writes every entry.
  table->level_animals = static_cast<std::int32_t*>(
      table->pool->allocate(table->pool, 4 * static_cast<std::int64_t>(individual->level_count > 0 ? individual->level_count : 1), 0));
  if (table->level_animals == nullptr) end_step(kOutOfMemory);
  std::vector<char> text(static_cast<std::size_t>(table->id_length > 0 ? table->id_length : 1), ' ');
  for (std::int32_t l = 0; l < individual->level_count; ++l) {
    // A missing id was not put into the tree in step 2, so such a level ends up with -1.
    const double id = individual->raw_values != nullptr ? individual->raw_values[l].number : missing_value();
    const AnimalNode* node = nullptr;
    if (table->id_type == 'N') {
      node = tree.find_number(id);
    } else if (individual->level_texts != nullptr) {
      // Character ids: the level's text, left-justified and blank-padded like a stored id.
      std::fill(text.begin(), text.end(), ' ');
      const char* t = individual->level_texts[l];
      while (*t == ' ') ++t;
      // Text longer than the ids is cut to id_length. With 4-byte ids, the level text "  17"
      // becomes "17" and two blanks.
      for (std::size_t i = 0; i < text.size() && t[i] != '\0'; ++i) text[i] = t[i];
      node = tree.find_text(text.data());
    }
    // The node already carries its biological number, which is also the animal's row in A^-1; -1
    // marks a level that is not in the pedigree.
    table->level_animals[l] = node != nullptr ? node->number : -1;
  }
}

}  // namespace

// Gives -1 for a character table or one without a tree. The const_cast only serves AnimalTree's
// non-const reference; the lookup does not change the table.
std::int32_t find_pedigree_animal(const PedigreeTable& table, double id) {
  if (table.tree == nullptr || table.id_type != 'N') return -1;
  const AnimalNode* node = AnimalTree(const_cast<PedigreeTable*>(&table)).find_number(id);
  return node != nullptr ? node->number : -1;
}

// Pads or cuts the text to id_length: with 4-byte ids "AB" is looked up with two blanks added, and
// "ABCDE" as "ABCD". Leading blanks are kept, unlike in the level mapping.
std::int32_t find_pedigree_animal(const PedigreeTable& table, const char* text, std::int32_t length) {
  if (table.tree == nullptr || table.id_type != 'A') return -1;
  std::vector<char> key(static_cast<std::size_t>(table.id_length), ' ');
  std::memcpy(key.data(), text, static_cast<std::size_t>(std::min(length, table.id_length)));
  const AnimalNode* node = AnimalTree(const_cast<PedigreeTable*>(&table)).find_text(key.data());
  return node != nullptr ? node->number : -1;
}

// The tree goes before the pool that holds its nodes, and the extension that created the tree goes
// last. The inbreeding and level arrays come from the same pool, so pointers to them end here too.
// Null members are skipped, which lets a half-built table be released, and the reset allows a
// second call.
void release_pedigree_table(PedigreeTable* table) {
  if (table == nullptr) return;
  if (table->tree != nullptr) table->tree->destroy(table->tree);
  if (table->pool != nullptr) table->pool->destroy(table->pool);
  if (table->tree_extension != nullptr) table->tree_extension->release(table->tree_extension);
  *table = PedigreeTable{};
}

int build_pedigree_inverse(const StepOptions& options, GroupWork& work) {
  const PedigreeRequest* request = options.pedigree;
  PedigreeTable* table = &work.pedigree;
  // Cleared ahead of every return, so a group without a matrix cannot show the previous group's
  // one.
  work.a_inverse = nullptr;
  if (request == nullptr || request->data_set == nullptr) return kNoMatrix;
  release_pedigree_table(table);

  // 1. The tree extension, the pool and the tree; the three variables bound to a view.
  HostKernel* kernel = module_kernel();
  table->tree_extension =
      reinterpret_cast<HostTreeExtension*>(kernel->load_extension(kernel, kTreeExtensionName, 6, 0));
  static const std::int32_t kPoolParameters[4] = {1, 4096, 0, 0};
  table->pool = kernel->create_named_pool(kernel, kPoolParameters, nullptr, "Pedigree Tree");
  if (table->tree_extension == nullptr || table->pool == nullptr) {
    end_step(kOutOfMemory);
  }
  std::uint32_t numbers[kVariableCount] = {};
  std::int32_t types[kVariableCount] = {};
  // Character ids share the longest of the three lengths: 8, 5 and 5 give 8-byte keys.
  std::int32_t longest = 1;
  for (std::size_t k = 0; k < kVariableCount; ++k) {
    const char* name = kVariableNames[k];
    if (host_find_variable(request->data_set, name, static_cast<std::int64_t>(std::strlen(name)), &numbers[k], 0) != 0 ||
        numbers[k] == 0) {
      return kNoMatrix;
    }
    const VariableDescriptor* d = descriptor_of(request->data_set, numbers[k]);
    types[k] = d != nullptr ? d->type : kVariableNumeric;
    if (d != nullptr && d->type != kVariableNumeric) longest = std::max(longest, d->length);
  }
  // One tree with one kind of key serves all three variables, since a parent's id must find the
  // same node as that animal's own record.
  if (types[kSire] != types[kIndividual] || types[kDam] != types[kIndividual]) {
    end_step_with_log_line("individual, sire and dam must all be numeric or all character");
    return kNoMatrix;
  }
  table->id_type = types[kIndividual] == kVariableNumeric ? 'N' : 'A';
  table->id_length = table->id_type == 'N' ? 8 : longest;
  table->tree = table->tree_extension->create_tree(table->tree_extension, kKeyOffset, table->id_length,
                                                       table->id_type == 'N' ? kTreeKeyDouble : kTreeKeyBytes);
  if (table->tree == nullptr) {
    end_step(kOutOfMemory);
  }
  PedigreeReader reader(request->data_set, table->id_type, table->id_length);
  if (!reader.bind(numbers)) {
    end_step(kStatusAfterError);
  }
  AnimalTree tree(table);

  // 2. Count the records, then put every id that is not 0 into the tree.
  std::int64_t records = 0;
  reader.begin();
  while (reader.next()) ++records;
  reader.begin();
  // Reads at most the number of records counted in the first pass.
  for (std::int64_t n = 0; n < records && reader.next(); ++n) {
    for (std::size_t k = 0; k < kVariableCount; ++k) {
      double number = 0.0;
      const char* text = nullptr;
      if (!reader.id(k, &number, &text)) continue;
      // Parents go in as well, so an animal named only as a parent gets a number. The single
      // record (3, 1, 2) makes three animals.
      if (tree.insert(number, text) == nullptr) {
        end_step(kOutOfMemory);
      }
      // Animal numbers are 32-bit; stopping here keeps the cast of the count below in range.
      if (table->tree->count(table->tree) >= kLargestAnimalCount) return kNoMatrix;
    }
  }
  const auto count = static_cast<std::int32_t>(table->tree->count(table->tree));
  std::vector<AnimalNode*> nodes;
  nodes.reserve(static_cast<std::size_t>(count));
  for (auto* node = static_cast<AnimalNode*>(table->tree->to_list(table->tree)); node != nullptr;
       node = static_cast<AnimalNode*>(node->links[0])) {
    // Provisional numbers: nodes[i] has number i, which step 4 relies on when it maps old numbers
    // to new ones.
    node->number = static_cast<std::int32_t>(nodes.size());
    nodes.push_back(node);
  }

  // 3. The parents of each recorded animal, with the roles checked.
  std::vector<PedigreeAnimal> animals(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) animals[i].number = i;
  reader.begin();
  while (reader.next()) {
    double number = 0.0;
    const char* text = nullptr;
    if (!reader.id(kIndividual, &number, &text)) continue;
    // The lookup is used without a null test because the second pass inserted the ids of these
    // same records. If an individual has several records, a later known parent replaces the
    // earlier one, and an unknown parent leaves it in place.
    PedigreeAnimal& animal = animals[tree.find(number, text)->number];
    for (const std::size_t k : {kSire, kDam}) {
      double parent_id = 0.0;
      const char* parent_text = nullptr;
      if (!reader.id(k, &parent_id, &parent_text)) continue;
      AnimalNode* parent = tree.find(parent_id, parent_text);
      const char role = k == kSire ? 'M' : 'F';
      // The role is 0 until first use, from the zero-filled pool. An animal that is a sire in one
      // record gets 'M', and naming it as a dam in a later one ends the step.
      if (parent->role != 0 && parent->role != role) {
        const char* line = k == kSire ? "sire %ld has been a dam earler" : "dam %ld has been a sire earler";
        if (table->id_type == 'N') {
          host_log_line(line, static_cast<long>(parent_id));
        } else {
          // The id is not NUL-terminated, so the precision limits how much is printed.
          host_log_line(k == kSire ? "sire %.*s has been a dam earler" : "dam %.*s has been a sire earler",
                        static_cast<int>(table->id_length), parent_text);
        }
        end_step(kStatusAfterError);
      }
      parent->role = role;
      (k == kSire ? animal.sire : animal.dam) = parent->number;
    }
  }

  // 4. Biological order; the tree's nodes take the new numbers.
  std::vector<std::int32_t> new_numbers;
  if (!order_by_generation(&animals, &new_numbers)) {
    end_step_with_log_line("biological order failed: Pedigree problem");
    return kNoMatrix;
  }
  // For a child 0 with sire 1 and dam 2 the generations are 1, 0, 0, so new_numbers is {2, 0, 1}:
  // the parents become 0 and 1 and the child 2. Without this step lookups would return rows of the
  // old order.
  for (std::int32_t i = 0; i < count; ++i) nodes[i]->number = new_numbers[i];

  // 5, 6. The inbreeding coefficients, Henderson's rules into A^-1, finished.
  const std::vector<double> inbreeding = compute_inbreeding(animals);
  table->animal_count = count;
  table->inbreeding = static_cast<double*>(
      table->pool->allocate(table->pool, 8 * static_cast<std::int64_t>(count > 0 ? count : 1), kNamedPoolZeroFill));
  if (table->inbreeding == nullptr) {
    end_step(kOutOfMemory);
  }
  // The local vector ends with this function, so the table keeps its own copy in the pool.
  std::copy(inbreeding.begin(), inbreeding.end(), table->inbreeding);
  auto* ctx = work.matrix_context;
  qor::abi::MatrixObject* a = nullptr;
  if (ctx == nullptr || ctx->factory == nullptr || ctx->factory->mx_create_sparse == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  if (const std::int32_t code = ctx->factory->mx_create_sparse(ctx, &a, count); code != 0 || a == nullptr) {
    end_step_on_matrix_code(code != 0 ? code : qor::abi::kMatrixMissing);
  }
  // Several animals contribute to one element, so the additions must accumulate. With founders 0
  // and 1 and their child 2, b is 1, 1 and 2: the diagonal sums to 1.5, 1.5 and 2, element (0, 1)
  // is 1, both (0, 2) and (1, 2) are -1, and log|A| is -log 2.
  table->log_determinant = add_henderson_elements(animals, inbreeding, [&](std::int32_t i, std::int32_t j, double v) {
    const std::int32_t code =
        a->methods->mx_add_element == nullptr ? qor::abi::kMatrixMissing : a->methods->mx_add_element(a, i, j, v, 1);
    if (code == 0) return true;
    host_log_line("A-inverse element (%d, %d) = %g could not be added", i, j, v);
    end_step_on_matrix_code(code);
  });
  // Comes after the last element has been added.
  const std::int32_t finished =
      a->methods->mx_finish == nullptr ? qor::abi::kMatrixMissing : a->methods->mx_finish(a, missing_value());
  if (finished != 0) {
    end_step_on_matrix_code(finished);
  }
  // Published only once finished, so a non-null a_inverse is a complete matrix.
  work.a_inverse = a;

  // 7. The animal of each level of the fixed design's individual.
  map_individual_levels(work, table, tree);
  return 0;
}
