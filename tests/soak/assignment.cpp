#include "tests/soak/assignment.hpp"

#include <algorithm>
#include <limits>

namespace soak {

namespace {

// A flow network: source -> item (1) -> taker (1) -> sink (capacity).
// Every augmenting path starts with an edge of capacity 1, so each carries
// exactly one item. Dinic's algorithm, with its search written as a loop:
// paths can be as long as the network is wide.
struct Network {
    struct Edge {
        std::size_t to;
        std::uint32_t cap;
        std::size_t rev;  // the index of the reverse edge in adj[to]
    };
    std::vector<std::vector<Edge>> adj;
    std::vector<int> level;
    std::vector<std::size_t> next;  // per node: the next edge to try in this phase

    explicit Network(std::size_t nodes) : adj(nodes), level(nodes), next(nodes) {}

    void add(std::size_t from, std::size_t to, std::uint32_t cap) {
        adj[from].push_back({to, cap, adj[to].size()});
        adj[to].push_back({from, 0, adj[from].size() - 1});
    }

    bool levels(std::size_t s, std::size_t t) {
        std::fill(level.begin(), level.end(), -1);
        std::vector<std::size_t> queue{s};
        level[s] = 0;
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::size_t u = queue[head];
            for (const Edge& e : adj[u]) {
                if (e.cap > 0 && level[e.to] < 0) {
                    level[e.to] = level[u] + 1;
                    queue.push_back(e.to);
                }
            }
        }
        return level[t] >= 0;
    }

    void max_flow(std::size_t s, std::size_t t) {
        while (levels(s, t)) {
            std::fill(next.begin(), next.end(), 0);
            std::vector<std::pair<std::size_t, std::size_t>> path;  // (node, edge index) taken
            std::size_t u = s;
            for (;;) {
                if (u == t) {
                    for (const auto& [node, index] : path) {
                        Edge& e = adj[node][index];
                        e.cap -= 1;
                        adj[e.to][e.rev].cap += 1;
                    }
                    path.clear();
                    u = s;
                    continue;
                }
                bool advanced = false;
                for (; next[u] < adj[u].size(); ++next[u]) {
                    const Edge& e = adj[u][next[u]];
                    if (e.cap > 0 && level[e.to] == level[u] + 1) {
                        path.emplace_back(u, next[u]);
                        u = e.to;
                        advanced = true;
                        break;
                    }
                }
                if (advanced) continue;
                // A dead end for this phase.
                level[u] = -1;
                if (path.empty()) break;
                u = path.back().first;
                path.pop_back();
                ++next[u];
            }
        }
    }

    // The strongly connected components of the residual network (edges with
    // capacity left), by node: Kosaraju's two passes, as loops.
    std::vector<std::size_t> components() const {
        const std::size_t n = adj.size();
        std::vector<std::size_t> order;
        std::vector<bool> seen(n, false);
        for (std::size_t root = 0; root < n; ++root) {
            if (seen[root]) continue;
            std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};
            seen[root] = true;
            while (!stack.empty()) {
                auto& [u, i] = stack.back();
                if (i < adj[u].size()) {
                    const Edge& e = adj[u][i++];
                    if (e.cap > 0 && !seen[e.to]) {
                        seen[e.to] = true;
                        stack.emplace_back(e.to, 0);
                    }
                } else {
                    order.push_back(u);
                    stack.pop_back();
                }
            }
        }
        // The reverse of residual edge u -> v is found as the edge v -> u
        // whose reverse (u -> v) has capacity left.
        constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
        std::vector<std::size_t> component(n, none);
        std::size_t count = 0;
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            if (component[*it] != none) continue;
            std::vector<std::size_t> stack{*it};
            component[*it] = count;
            while (!stack.empty()) {
                const std::size_t v = stack.back();
                stack.pop_back();
                for (const Edge& e : adj[v]) {
                    // e: v -> e.to; the residual edge e.to -> v is adj[e.to][e.rev].
                    if (adj[e.to][e.rev].cap > 0 && component[e.to] == none) {
                        component[e.to] = count;
                        stack.push_back(e.to);
                    }
                }
            }
            ++count;
        }
        return component;
    }
};

}  // namespace

Assignment assign_most(const std::vector<std::vector<std::size_t>>& choices, std::size_t takers,
                       std::uint32_t capacity) {
    const std::size_t items = choices.size();
    const std::size_t s = 0, t = 1, first_item = 2, first_taker = 2 + items;
    Network net(2 + items + takers);
    // Items first in order, each first to its first choice that has room:
    // the search below then only moves what it must.
    std::vector<std::uint32_t> load(takers, 0);
    std::vector<std::optional<std::size_t>> greedy(items);
    for (std::size_t i = 0; i < items; ++i) {
        for (const std::size_t k : choices[i]) {
            if (load[k] < capacity) {
                ++load[k];
                greedy[i] = k;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < items; ++i) {
        net.add(s, first_item + i, greedy[i] ? 0 : 1);
        if (greedy[i]) net.adj[first_item + i][net.adj[s].back().rev].cap = 1;
        for (const std::size_t k : choices[i]) {
            const bool taken = greedy[i] == k;
            net.add(first_item + i, first_taker + k, taken ? 0 : 1);
            if (taken) net.adj[first_taker + k][net.adj[first_item + i].back().rev].cap = 1;
        }
    }
    for (std::size_t k = 0; k < takers; ++k) {
        net.add(first_taker + k, t, capacity - load[k]);
        net.adj[t][net.adj[first_taker + k].back().rev].cap = load[k];
    }
    net.max_flow(s, t);

    const std::vector<std::size_t> component = net.components();
    Assignment out;
    out.taker.resize(items);
    out.possible.resize(items);
    for (std::size_t i = 0; i < items; ++i) {
        const std::size_t node = first_item + i;
        for (const auto& e : net.adj[node]) {
            if (e.to < first_taker) continue;  // the reverse edge to the source
            const std::size_t k = e.to - first_taker;
            // A used edge has no capacity left; an unused one can carry the
            // item in another assignment of as many items when the residual
            // network leads from its taker back to it.
            if (e.cap == 0) {
                out.taker[i] = k;
                out.possible[i].push_back(k);
            } else if (component[e.to] == component[node]) {
                out.possible[i].push_back(k);
            }
        }
    }
    return out;
}

}  // namespace soak
