#include "redact/replacer.hpp"

namespace corvane::redact {

Replacer::Replacer(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Bytes that occur in no text share class 0: they lead back to the start from anywhere.
  for (const auto& [text, repl] : pairs) {
    for (char c : text) {
      auto& k = cls_[static_cast<unsigned char>(c)];
      if (k == 0) k = static_cast<std::uint16_t>(classes_++);
    }
  }

  // The trie: missing edges are kNone until the automaton is completed below.
  std::vector<std::uint32_t> terminal;
  auto addState = [&](std::uint32_t depth) {
    delta_.insert(delta_.end(), classes_, kNone);
    depth_.push_back(depth);
    terminal.push_back(kNone);
    return static_cast<std::uint32_t>(depth_.size() - 1);
  };
  addState(0);
  texts_.reserve(pairs.size());
  repls_.reserve(pairs.size());
  for (const auto& [text, repl] : pairs) {
    std::uint32_t s = 0;
    for (char c : text) {
      const std::size_t edge = s * classes_ + cls_[static_cast<unsigned char>(c)];
      if (delta_[edge] == kNone) {
        const std::uint32_t t = addState(depth_[s] + 1);
        delta_[edge] = t;
      }
      s = delta_[edge];
    }
    terminal[s] = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(text);
    repls_.push_back(repl);
  }

  // Breadth first, so that every state's failure state (shallower) is complete before it.
  const std::size_t n = depth_.size();
  std::vector<std::uint32_t> fail(n, 0);
  out_.assign(n, kNone);
  std::vector<std::uint32_t> queue;
  queue.reserve(n);
  for (std::uint32_t c = 0; c < classes_; ++c) {
    std::uint32_t& t = delta_[c];
    if (t == kNone) {
      t = 0;
    } else {
      fail[t] = 0;
      queue.push_back(t);
    }
  }
  for (std::size_t qi = 0; qi < queue.size(); ++qi) {
    const std::uint32_t s = queue[qi];
    out_[s] = terminal[s] != kNone ? terminal[s] : out_[fail[s]];
    for (std::uint32_t c = 0; c < classes_; ++c) {
      std::uint32_t& t = delta_[s * classes_ + c];
      const std::uint32_t viaFail = delta_[fail[s] * classes_ + c];
      if (t == kNone) {
        t = viaFail;
      } else {
        fail[t] = viaFail;
        queue.push_back(t);
      }
    }
  }
}

bool Replacer::Replace(std::string_view in, std::string& out) const {
  bool replaced = false;
  std::size_t copied = 0;  // input before this is already in `out`
  // The leftmost (then longest) occurrence found so far and not yet written.
  bool pending = false;
  std::size_t bestStart = 0;
  std::size_t bestEnd = 0;
  std::uint32_t bestText = 0;

  auto commit = [&] {
    if (!replaced) {
      out.clear();
      replaced = true;
    }
    out.append(in.substr(copied, bestStart - copied));
    out += repls_[bestText];
    copied = bestEnd;
    pending = false;
  };

  std::uint32_t state = 0;
  for (std::size_t i = 0; i < in.size();) {
    state = step(state, in[i]);
    ++i;
    if (const std::uint32_t t = out_[state]; t != kNone) {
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
    if (pending && i - depth_[state] > bestStart) {
      commit();
      i = copied;
      state = 0;
    }
  }
  if (pending) commit();
  if (replaced) out.append(in.substr(copied));
  return replaced;
}

}  // namespace corvane::redact
