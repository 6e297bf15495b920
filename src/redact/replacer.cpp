#include "redact/replacer.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace corvane::redact {

Replacer::Replacer(const std::vector<std::pair<std::string, std::string>>& given, bool ignoreASCIICase,
                   std::size_t maxKey) {
  // Texts cut to their keys; texts that share a key share its automaton state.
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    std::map<std::string, std::size_t, std::less<>> keyOf;
    std::vector<bool>& exact = exact_;
    for (const auto& [text, repl] : given) {
      const bool cut = maxKey != 0 && !ignoreASCIICase && text.size() > maxKey;
      const std::string_view key = cut ? std::string_view(text).substr(0, maxKey) : std::string_view(text);
      auto [it, fresh] = keyOf.try_emplace(std::string(key), pairs.size());
      if (fresh) {
        pairs.emplace_back(key, repl);
        longer_.emplace_back();
        exact.push_back(!cut);
      }
      if (cut) {
        longer_[it->second].emplace_back(text, repl);
        // A key that is no text of its own takes the replacement of a text it begins.
        if (!exact[it->second]) pairs[it->second].second = repl;
      } else {
        pairs[it->second].second = repl;
        exact[it->second] = true;
      }
    }
    for (auto& group : longer_) {
      std::sort(group.begin(), group.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    }
  }
  // Bytes that occur in no text share class 0: they lead back to the start from anywhere.
  auto fold = [&](char c) {
    const auto b = static_cast<unsigned char>(c);
    return ignoreASCIICase ? static_cast<unsigned char>(std::tolower(b)) : b;
  };
  for (const auto& [text, repl] : pairs) {
    for (char c : text) {
      auto& k = cls_[fold(c)];
      if (k == 0) k = classes_++;
    }
  }
  if (ignoreASCIICase) {
    for (int b = 'A'; b <= 'Z'; ++b) cls_[b] = cls_[b - 'A' + 'a'];
  }

  // Built with state numbers; turned into row offsets at the end.
  std::vector<std::vector<std::uint32_t>> delta;
  std::vector<std::uint32_t> depth;
  std::vector<std::uint32_t> terminal;
  auto addState = [&](std::uint32_t d) {
    delta.emplace_back(classes_, kNone);
    depth.push_back(d);
    terminal.push_back(kNone);
    return static_cast<std::uint32_t>(depth.size() - 1);
  };
  addState(0);
  texts_.reserve(pairs.size());
  repls_.reserve(pairs.size());
  for (const auto& [text, repl] : pairs) {
    std::uint32_t s = 0;
    for (char c : text) {
      const std::uint32_t k = cls_[static_cast<unsigned char>(c)];
      if (delta[s][k] == kNone) {
        const std::uint32_t t = addState(depth[s] + 1);
        delta[s][k] = t;
      }
      s = delta[s][k];
    }
    terminal[s] = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(text);
    repls_.push_back(repl);
  }

  // Breadth first, so that every state's failure state (shallower) is complete before it.
  const std::size_t n = depth.size();
  std::vector<std::uint32_t> fail(n, 0);
  std::vector<std::uint32_t> out(n, kNone);
  std::vector<std::uint32_t> queue;
  queue.reserve(n);
  for (std::uint32_t& t : delta[0]) {
    if (t == kNone) {
      t = 0;
    } else {
      queue.push_back(t);
    }
  }
  for (std::size_t qi = 0; qi < queue.size(); ++qi) {
    const std::uint32_t s = queue[qi];
    out[s] = terminal[s] != kNone ? terminal[s] : out[fail[s]];
    for (std::uint32_t k = 0; k < classes_; ++k) {
      std::uint32_t& t = delta[s][k];
      const std::uint32_t viaFail = delta[fail[s]][k];
      if (t == kNone) {
        t = viaFail;
      } else {
        fail[t] = viaFail;
        queue.push_back(t);
      }
    }
  }

  const std::uint32_t stride = classes_ + 2;
  table_.resize(n * stride);
  for (std::size_t s = 0; s < n; ++s) {
    std::uint32_t* row = &table_[s * stride];
    for (std::uint32_t k = 0; k < classes_; ++k) {
      const std::uint32_t t = delta[s][k];
      row[k] = t * stride | (out[t] != kNone ? kEndsText : 0);
    }
    row[classes_] = out[s];
    row[classes_ + 1] = depth[s];
  }
}

bool Replacer::Contains(std::string_view in) const {
  std::uint32_t row = 0;
  for (char c : in) {
    row = step(row, c);
    if ((row & kEndsText) != 0) return true;
  }
  return false;
}

bool Replacer::EitherContains(const Replacer& a, const Replacer* b, std::string_view in) {
  if (b == nullptr) return a.Contains(in);
  std::uint32_t ra = 0;
  std::uint32_t rb = 0;
  for (char c : in) {
    ra = a.step(ra, c);
    rb = b->step(rb, c);
    if (((ra | rb) & kEndsText) != 0) return true;
  }
  return false;
}

bool Replacer::Replace(std::string_view in, std::string& out) const {
  bool replaced = false;
  std::size_t copied = 0;  // input before this is already in `out`
  // Bytes spent on the checks a key found calls for: the comparisons with the longer texts it
  // begins, and the scan again after a key that began none of them. Occurrences of a key overlap
  // only when its value repeats itself ("aaaa..."), and then each check could run the rest of
  // the line; past a few times the input's length a key found is replaced as it stands, which
  // for such a value still covers it, key after key.
  std::size_t budget = 4 * in.size() + 4096;
  // The leftmost (then longest) occurrence found so far and not yet written.
  bool pending = false;
  std::size_t bestStart = 0;
  std::size_t bestEnd = 0;
  std::uint32_t bestText = 0;

  // Writes the pending occurrence, or finds that it is none: the first bytes of a longer text
  // without the rest are no value, and one that does occur may start inside them.
  auto commit = [&]() -> bool {
    pending = false;
    const std::string* repl = exact_[bestText] ? &repls_[bestText] : nullptr;
    bool checked = true;
    for (const auto& [text, r] : longer_[bestText]) {
      const std::size_t cost = std::min(text.size(), in.size() - bestStart);
      if (cost > budget) {
        checked = false;
        break;
      }
      budget -= cost;
      if (in.substr(bestStart).starts_with(text)) {
        bestEnd = bestStart + text.size();
        repl = &r;
        break;
      }
    }
    if (repl == nullptr) {
      const std::size_t rescan = bestEnd - bestStart;
      if (checked && rescan <= budget) {
        budget -= rescan;
        return false;
      }
      repl = &repls_[bestText];
    }
    if (!replaced) {
      out.clear();
      replaced = true;
    }
    out.append(in.substr(copied, bestStart - copied));
    out += *repl;
    copied = bestEnd;
    return true;
  };
  // After a commit the scan goes on after what it wrote; after a key that was no value, from
  // the byte after that key's start.
  auto resume = [&](bool wrote) { return wrote ? copied : bestStart + 1; };

  std::uint32_t row = 0;
  for (std::size_t i = 0;;) {
    if (i >= in.size()) {
      if (!pending) break;
      i = resume(commit());
      row = 0;
      continue;
    }
    row = next(row, in[i]);
    ++i;
    if (const std::uint32_t t = outOf(row); t != kNone) {
      // The longest text ending here is the one starting earliest among those ending here.
      const std::size_t start = i - texts_[t].size();
      if (!pending || start <= bestStart) {
        pending = true;
        bestStart = start;
        bestEnd = i;
        bestText = t;
      }
    }
    // Every occurrence not yet seen starts at or after i - depth: once that is past the pending
    // one's start, nothing can start earlier or at the same place and be longer.
    if (pending && i - depthOf(row) > bestStart) {
      i = resume(commit());
      row = 0;
    }
  }
  if (replaced) out.append(in.substr(copied));
  return replaced;
}

}  // namespace corvane::redact
