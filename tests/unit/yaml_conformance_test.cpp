// Every real compose file of the corpus, loaded by our loader and by the
// reference YAML 1.1 loader (PyYAML on libyaml, CSafeLoader): the same value,
// with the same types and key order, or both refuse the file.
//
// Deliberate differences, built into the reference side below:
// - timestamps and !!binary keep their own text (the reference makes date,
//   datetime and bytes objects, which have no JSON form);
// - `<<: [*a, *b]` puts a's keys first and a wins a shared key (the
//   reference puts b's keys first);
// - an anchor name defined twice is allowed, later aliases taking the latest
//   definition (the YAML rule; the reference refuses the file);
// - compose's own tags are read as compose reads them (the reference has no
//   constructor for them): `!override` leaves the value as written, `!reset`
//   takes away the entry or list item it tags (a merged key included, a
//   merge so tagged merges nothing); either tag on a key is ignored.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>

#include "core/json.hpp"
#include "core/text.hpp"
#include "scanner/yaml.hpp"
#include "support/support.hpp"

namespace yaml_conformance_test {

using talvor::core::Json;
using namespace talvor::test;

namespace {

// A typed one-line form of a loaded value, written the same way by the
// reference script: N, T, F, i<int>, f<float repr>, s<json string>, [..], {..}.
void encode(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null:
      out += 'N';
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? 'T' : 'F';
      break;
    case Json::value_t::number_integer:
      out += 'i' + std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += 'i' + std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      out += 'f' + talvor::core::format_float(v.get<double>());
      break;
    case Json::value_t::string:
      out += 's' + talvor::core::json_compact(v);
      break;
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        encode(v[i], out);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += 's' + talvor::core::json_compact(Json(it.key())) + ':';
        encode(it.value(), out);
      }
      out += '}';
      break;
    }
    default:
      out += '?';
  }
}

constexpr const char* kReferenceScript = R"PY(
import json, sys, yaml

class Loader(yaml.CSafeLoader):
    pass

# Our loader keeps timestamps and binary scalars as their text.
Loader.add_constructor('tag:yaml.org,2002:timestamp', lambda l, n: l.construct_scalar(n))
Loader.add_constructor('tag:yaml.org,2002:binary', lambda l, n: l.construct_scalar(n))

# Our merge rule for `<<: [*a, *b]`: the earlier map wins a shared key and its
# keys come first (the reference puts b's keys first). Applying the maps in
# order and then in reverse order gives exactly that in a dict.
def flatten_mapping(self, node):
    merge = []
    index = 0
    while index < len(node.value):
        key_node, value_node = node.value[index]
        if key_node.tag == 'tag:yaml.org,2002:merge':
            del node.value[index]
            if isinstance(value_node, yaml.MappingNode):
                self.flatten_mapping(value_node)
                merge.extend(value_node.value)
            elif isinstance(value_node, yaml.SequenceNode):
                maps = []
                for subnode in value_node.value:
                    if not isinstance(subnode, yaml.MappingNode):
                        raise ValueError('merge of a non-mapping')
                    self.flatten_mapping(subnode)
                    maps.append(subnode.value)
                for entries in maps + maps[::-1]:
                    merge.extend(entries)
            else:
                raise ValueError('merge of a non-mapping')
        elif key_node.tag == 'tag:yaml.org,2002:value':
            key_node.tag = 'tag:yaml.org,2002:str'
            index += 1
        else:
            index += 1
    if merge:
        node.value = merge + node.value

# An own entry tagged !reset takes its key away, merged entries included,
# unless a later entry of the same key sets it again.
def flatten_with_resets(self, node):
    own_count = sum(1 for k, v in node.value if k.tag != 'tag:yaml.org,2002:merge')
    flatten_mapping(self, node)
    dropped = set()
    for k, v in node.value[len(node.value) - own_count:]:
        if not isinstance(k, yaml.ScalarNode):
            continue
        if getattr(v, 'compose_reset', False):
            dropped.add(k.value)
        else:
            dropped.discard(k.value)
    node.value = [(k, v) for k, v in node.value if not (isinstance(k, yaml.ScalarNode) and k.value in dropped)]

Loader.flatten_mapping = flatten_with_resets

def compose_tags(loader, node, seen):
    if id(node) in seen:
        return
    seen.add(id(node))
    kinds = {yaml.ScalarNode: 'str', yaml.SequenceNode: 'seq', yaml.MappingNode: 'map'}
    if node.tag == '!override':
        if isinstance(node, yaml.ScalarNode):
            node.tag = loader.resolve(yaml.ScalarNode, node.value, (node.style in (None, ''), False))
        else:
            node.tag = 'tag:yaml.org,2002:' + kinds[type(node)]
    elif node.tag == '!reset':
        node.compose_reset = True
        if isinstance(node, yaml.ScalarNode):
            node.tag, node.value = 'tag:yaml.org,2002:null', ''
        else:
            node.tag, node.value = 'tag:yaml.org,2002:' + kinds[type(node)], []
    if isinstance(node, yaml.SequenceNode):
        for child in node.value:
            compose_tags(loader, child, seen)
        node.value = [c for c in node.value if not getattr(c, 'compose_reset', False)]
    elif isinstance(node, yaml.MappingNode):
        for k, v in node.value:
            if k.tag in ('!reset', '!override') and isinstance(k, yaml.ScalarNode):
                k.tag = loader.resolve(yaml.ScalarNode, k.value, (k.style in (None, ''), False))
            compose_tags(loader, k, seen)
            compose_tags(loader, v, seen)
        node.value = [(k, v) for k, v in node.value
                      if not (k.tag == 'tag:yaml.org,2002:merge' and getattr(v, 'compose_reset', False))]

def get_single_data(self):
    node = self.get_single_node()
    if node is None:
        return None
    compose_tags(self, node, set())
    return self.construct_document(node)

Loader.get_single_data = get_single_data

def flo(v):
    if v != v: return 'nan'
    if v == float('inf'): return 'inf'
    if v == float('-inf'): return '-inf'
    return repr(v)

def key(k):
    if k is True: return 'True'
    if k is False: return 'False'
    if k is None: return 'None'
    if isinstance(k, float): return flo(k)
    return str(k)

def enc(v):
    if v is None: return 'N'
    if v is True: return 'T'
    if v is False: return 'F'
    if isinstance(v, int): return 'i' + str(v)
    if isinstance(v, float): return 'f' + flo(v)
    if isinstance(v, str): return 's' + json.dumps(v)
    if isinstance(v, list): return '[' + ','.join(enc(x) for x in v) + ']'
    if isinstance(v, dict):
        return '{' + ','.join('s' + json.dumps(key(k)) + ':' + enc(x) for k, x in v.items()) + '}'
    return '?'

for path in sys.argv[1:]:
    with open(path, encoding='utf-8', newline='') as f:
        text = f.read()
    try:
        value = yaml.load(text, Loader=Loader)
        print(enc(value) if isinstance(value, dict) else '{}')
    except Exception:
        print('REFUSED')
)PY";

// An anchor name defined twice: the reference refuses the file. Where no
// alias names such an anchor, renaming its later definitions changes nothing
// in the value, and the reference must then give ours.
std::string reference_input(std::string text) {
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&' || (i > 0 && text[i - 1] != ' ')) continue;
    std::size_t end = i + 1;
    while (end < text.size() && name_char(text[end])) ++end;
    std::string name = text.substr(i + 1, end - i - 1);
    if (name.empty() || seen[name]++ == 0 || text.find("*" + name) != std::string::npos) continue;
    std::string suffix = "_again" + std::to_string(seen[name]);
    text.insert(end, suffix);
    i = end + suffix.size();
  }
  return text;
}

}  // namespace

TEST(YamlConformance, CorpusComposeFilesMatchTheReferenceLoader) {
  TempDir dir;
  std::vector<std::string> names;
  std::string args;
  for (const auto& entry : fs::directory_iterator(corpus_dir() / "compose")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 60u);
  // Both loaders see the same decoded text (the scan reads files with read_text).
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string text = talvor::core::read_text(corpus_dir() / "compose" / names[i]);
    fs::path copy = dir / ("ref" + std::to_string(i) + ".yml");
    write_file(copy, reference_input(text));
    args += " '" + copy.string() + "'";
  }
  write_file(dir / "reference.py", kReferenceScript);
  std::string output = capture("python3 '" + (dir / "reference.py").string() + "'" + args);
  auto lines = talvor::core::split_lines(output);
  ASSERT_EQ(lines.size(), names.size()) << output;

  int loaded = 0, refused = 0;
  int compose_tagged = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    Json ours = talvor::scanner::load_yaml(corpus_dir() / "compose" / names[i]);
    std::string text = talvor::core::read_text(corpus_dir() / "compose" / names[i]);
    bool tagged = text.find(": !reset") != std::string::npos || text.find(": !override") != std::string::npos;
    if (tagged) {
      ++compose_tagged;
      EXPECT_NE(ours, Json::object()) << names[i] << ": compose's own tags must not drop the file";
    }
    std::string encoded;
    encode(ours, encoded);
    std::string reference(lines[i]);
    // A refusal of the reference is an empty map for us.
    if (reference == "REFUSED") {
      ++refused;
      reference = "{}";
    } else {
      ++loaded;
    }
    EXPECT_EQ(encoded, reference) << names[i];
  }
  // The corpus holds all kinds on purpose: compose's own tags, which load,
  // and invalid merges and the like, which both loaders refuse.
  EXPECT_GT(loaded, 40);
  EXPECT_GE(compose_tagged, 5);
  EXPECT_GE(refused, 2);
}

}  // namespace yaml_conformance_test
