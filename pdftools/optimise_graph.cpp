/*
 * Builds the reference graph of a PDF's indirect objects and orders it for bottom-up work.
 * reachableObjects numbers each object in the order it is first found from the trailer and
 * records, for each number, the objects it refers to. bottomUpOrder then runs an iterative Tarjan
 * search over those lists, so a caller can handle each object after everything it refers to and
 * can tell which objects lie on a cycle.
 */
#include "pdftools/optimise_graph.h"

#include <algorithm>
#include <utility>

namespace folvane::pdf::detail {

std::string sha256(const std::string& text) {
  Sha256 hash;
  hash.update(text);
  return hash.digest();
}

Graph reachableObjects(QPDF& document, const Deadline& deadline) {
  Graph graph;
  std::vector<int> todo;
  auto add = [&](QPDFObjectHandle object) {
    // try_emplace gives a new object the next free number. An object seen before keeps its number
    // and is not queued again, so shared objects and cycles are expanded once.
    auto [at, fresh] =
        graph.index.try_emplace(keyOf(object), static_cast<int>(graph.objects.size()));
    if (fresh) {
      graph.objects.push_back(object);
      graph.refs.emplace_back();
      todo.push_back(at->second);
    }
    return at->second;
  };
  forEachReference(document.getTrailer(), add);
  size_t steps = 0;
  while (!todo.empty()) {
    int at = todo.back();
    todo.pop_back();
    if (++steps % 256 == 0) deadline.check();
    std::vector<int> refs;
    // Duplicate references are kept in refs as they occur; each is mapped to its number, and newly
    // found objects are queued.
    forEachReference(graph.objects[at], [&](QPDFObjectHandle ref) { refs.push_back(add(ref)); });
    graph.refs[at] = std::move(refs);
  }
  return graph;
}

std::vector<int> bottomUpOrder(const Graph& graph, std::vector<char>& onCycle) {
  const int count = static_cast<int>(graph.objects.size());
  std::vector<int> order, index(count, -1), low(count, 0), stack;
  std::vector<char> stacked(count, 0);
  // Each entry stands for one frame of the recursive algorithm: the object and the position of its
  // next reference to follow.
  std::vector<std::pair<int, size_t>> calls;
  onCycle.assign(count, 0);
  int counter = 0;
  auto enter = [&](int v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    stacked[v] = 1;
    calls.emplace_back(v, 0);
  };
  for (int root = 0; root < count; ++root) {
    if (index[root] != -1) continue;
    enter(root);
    while (!calls.empty()) {
      int v = calls.back().first;
      size_t next = calls.back().second;
      if (next < graph.refs[v].size()) {
        ++calls.back().second;
        int w = graph.refs[v][next];
        // A self-reference is a cycle of one object, which the component-size test below would
        // miss.
        if (w == v) {
          onCycle[v] = 1;
        } else if (index[w] == -1) {
          enter(w);
        } else if (stacked[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      calls.pop_back();
      // As a finished frame returns, its low link passes up to its caller.
      if (!calls.empty()) {
        int parent = calls.back().first;
        low[parent] = std::min(low[parent], low[v]);
      }
      // For A→B→A, B finds A still on the stack and its low becomes A's index, so B waits. A then
      // closes the component {A, B}, and both are marked as on a cycle. For A→B alone, B closes
      // first as its own component, giving the order B, A.
      if (low[v] != index[v]) continue;
      size_t start = stack.size();
      while (stack[start - 1] != v) --start;
      --start;
      bool cycle = stack.size() - start > 1;
      for (size_t i = start; i < stack.size(); ++i) {
        int member = stack[i];
        stacked[member] = 0;
        if (cycle) onCycle[member] = 1;
        order.push_back(member);
      }
      stack.resize(start);
    }
  }
  return order;
}

}  // namespace folvane::pdf::detail
