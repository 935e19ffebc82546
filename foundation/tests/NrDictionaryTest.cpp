/*
 * Tests the dictionary and the two trees it can be seen through, a plain binary tree and a
 * red-black one. After each insert or removal the main test checks colours, links and black
 * heights, then compares an ordered walk with a std::map given the same operations. Further tests
 * pin down an exact tree shape, which node a deletion returns, and that inserting an existing key
 * keeps its value. A key and value type owning heap strings shows that entries are copied deeply,
 * released once and ordered by their traits.
 */
#include "NrDictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Dict = NrDictionary<int, int>;
using Node = Dict::Node;
using RB = RedBlackTreeBase<int, int>;

// checkSubtree passes child links without a null test, so ColourOf has to accept null and must not
// answer red for it.
unsigned colourOf(const Node* n)
{
    return RB::ColourOf(n);
}

// Black height of the subtree, or -1 after recording the first fault.
int checkSubtree(const Node* n, const Node* parent, std::string& fault)
{
    // An empty subtree counts as height 1, which leaves -1 free to mean a fault.
    if (!n)
        return 1;
    if (n->parent != parent) {
        fault = "parent link of " + std::to_string(n->key);
        return -1;
    }
    unsigned c = colourOf(n);
    if (c != RB::kRed && c != RB::kBlack) {
        fault = "colour value at " + std::to_string(n->key);
        return -1;
    }
    // Looking from the red parent down to both children covers each red-red pair once.
    if (c == RB::kRed && (colourOf(n->left) == RB::kRed || colourOf(n->right) == RB::kRed)) {
        fault = "red-red at " + std::to_string(n->key);
        return -1;
    }
    int lh = checkSubtree(n->left, n, fault);
    // Returning at once keeps the first fault's text from being overwritten by a later one.
    if (lh < 0)
        return -1;
    int rh = checkSubtree(n->right, n, fault);
    if (rh < 0)
        return -1;
    if (lh != rh) {
        fault = "black heights differ at " + std::to_string(n->key);
        return -1;
    }
    // Only black nodes add to the height. In the tree built from 1 to 7, red 5 gives 1, black 6
    // gives 2, red 4 stays at 2 and the black root 2 gives 3.
    return lh + (c == RB::kBlack ? 1 : 0);
}

// Red-black rules, parent links, key order and contents against a model.
::testing::AssertionResult isValid(const Dict& d, const std::map<int, int>& model)
{
    const Node* root = d.Root();
    if (root && colourOf(root) != RB::kBlack)
        return ::testing::AssertionFailure() << "red root";
    std::string fault;
    if (checkSubtree(root, nullptr, fault) < 0)
        return ::testing::AssertionFailure() << fault;
    std::vector<std::pair<int, int>> walked;
    // Walks only after the links have been checked, so a damaged tree is reported by its fault
    // instead of being walked.
    for (const Node* n = d.First(); n; n = Dict::Next(n))
        walked.emplace_back(n->key, n->value);
    // std::map iterates in ascending key order, which the dictionary must match for int keys.
    std::vector<std::pair<int, int>> expected(model.begin(), model.end());
    if (walked != expected)
        return ::testing::AssertionFailure() << "walk differs from model";
    if (d.Count() != model.size())
        return ::testing::AssertionFailure() << "count";
    return ::testing::AssertionSuccess();
}

std::vector<int> ascending(int n)
{
    std::vector<int> v(n);
    std::iota(v.begin(), v.end(), 1);
    return v;
}

std::vector<int> shuffled(int n, unsigned seed)
{
    std::vector<int> v = ascending(n);
    // The fixed seed repeats the same order from run to run with the same standard library, so a
    // failure can be reproduced.
    std::shuffle(v.begin(), v.end(), std::mt19937(seed));
    return v;
}

std::vector<int> reversed(std::vector<int> v)
{
    std::reverse(v.begin(), v.end());
    return v;
}

// Alternating from both ends: 1, n, 2, n-1, ...
std::vector<int> zigzag(int n)
{
    std::vector<int> v;
    for (int lo = 1, hi = n; lo <= hi; ++lo, --hi) {
        v.push_back(lo);
        // With an odd n both ends meet in the middle, and that number must go in once: 5 gives 1,
        // 5, 2, 4, 3.
        if (lo != hi)
            v.push_back(hi);
    }
    return v;
}

TEST(NrDictionaryTest, InsertAndDeleteKeepRedBlackRulesAndOrder)
{
    struct Case {
        const char* name;
        std::vector<int> inserts;
        std::vector<int> removals;
    };
    const Case cases[] = {
        {"ascending, removed ascending", ascending(7), ascending(7)},
        {"ascending, removed descending", ascending(64), reversed(ascending(64))},
        {"descending, removed ascending", reversed(ascending(64)), ascending(64)},
        {"zigzag, removed shuffled", zigzag(50), shuffled(50, 7)},
        {"shuffled, removed zigzag", shuffled(200, 1), zigzag(200)},
        {"shuffled, removed shuffled", shuffled(500, 2), shuffled(500, 3)},
        {"repeated keys", {5, 3, 5, 8, 3, 1, 8, 9}, {3, 9, 5, 5, 1, 8}},
        {"removing absent keys", {10, 20, 30}, {15, 20, 40, 10, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dict d;
        std::map<int, int> model;
        for (int k : c.inserts) {
            d.SetItem(k, k * 100);
            // emplace, like SetItem, leaves an existing entry alone, so repeated keys keep model
            // and dictionary in step.
            model.emplace(k, k * 100);
            ASSERT_TRUE(isValid(d, model)) << "after inserting " << k;
        }
        for (int k : c.removals) {
            // Remove must report whether the key was there: the second 5 in the repeated case and
            // the absent 15 and 40 expect false.
            EXPECT_EQ(d.Remove(k), model.erase(k) == 1) << k;
            ASSERT_TRUE(isValid(d, model)) << "after removing " << k;
        }
        // Each removal list covers all inserted keys, so the tree must end up empty.
        EXPECT_EQ(d.Root(), nullptr);
    }
}

// Inserting 3 rotates 2 to the root, 4 only recolours, 5 rotates 4 above 3 and 5, 6 recolours
// again and 7 rotates 6 above 5 and 7. The exact shape catches a changed rebalancing step that
// would still give a valid tree.
TEST(NrDictionaryTest, AscendingOneToSevenGivesKnownShape)
{
    Dict d;
    for (int k = 1; k <= 7; ++k)
        d.SetItem(k, -k);
    struct Want {
        int key, parent, left, right;
        unsigned colour;
    };
    // 0 stands for no node.
    const Want shape[] = {
        {2, 0, 1, 4, RB::kBlack}, {1, 2, 0, 0, RB::kBlack}, {4, 2, 3, 6, RB::kRed},
        {3, 4, 0, 0, RB::kBlack}, {6, 4, 5, 7, RB::kBlack}, {5, 6, 0, 0, RB::kRed},
        {7, 6, 0, 0, RB::kRed},
    };
    // Keys start at 1, so 0 cannot be mistaken for a real node.
    auto keyOf = [](const Node* n) { return n ? n->key : 0; };
    ASSERT_NE(d.Root(), nullptr);
    EXPECT_EQ(d.Root()->key, 2);
    for (const Want& w : shape) {
        SCOPED_TRACE(w.key);
        const Node* n = d.Lookup(w.key);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->value, -w.key);
        EXPECT_EQ(keyOf(n->parent), w.parent);
        EXPECT_EQ(keyOf(n->left), w.left);
        EXPECT_EQ(keyOf(n->right), w.right);
        EXPECT_EQ(colourOf(n), w.colour);
    }
}

TEST(NrDictionaryTest, DeleteReturnsTheNodeHoldingTheNextEntry)
{
    Dict d;
    for (int k = 1; k <= 7; ++k)
        d.SetItem(k, k * 10);

    // 4 has two children: its node stays and takes over 5's entry.
    Node* four = d.Lookup(4);
    ASSERT_TRUE(four->left && four->right);
    // The node that leaves the tree is the one that held 5, so a pointer to it taken earlier must
    // not be used any more.
    Node* next = d.Delete(four);
    EXPECT_EQ(next, four);
    EXPECT_EQ(next->key, 5);
    EXPECT_EQ(next->value, 50);
    EXPECT_EQ(d.Lookup(4), nullptr);
    EXPECT_EQ(d.Lookup(5), four);

    // A node with at most one child goes; the result is its successor.
    Node* seven = d.Lookup(7);
    // 7 is the largest key and has no successor, hence null.
    EXPECT_EQ(d.Delete(seven), nullptr);
    Node* one = d.Lookup(1);
    // Fetched before the deletion, to show that rebalancing relinks nodes and leaves 2's entry in
    // its own node.
    Node* two = d.Lookup(2);
    next = d.Delete(one);
    EXPECT_EQ(next, two);
    EXPECT_EQ(next->key, 2);
    EXPECT_TRUE(isValid(d, {{2, 20}, {3, 30}, {5, 50}, {6, 60}}));
    EXPECT_EQ(d.Delete(nullptr), nullptr);

    // Removing while walking visits every entry once.
    std::vector<int> seen;
    // Delete already returns the node with the next entry. Calling Next on a deleted node would
    // read one that is gone.
    for (Node* n = d.First(); n; n = d.Delete(n))
        seen.push_back(n->key);
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 5, 6}));
    EXPECT_EQ(d.Root(), nullptr);
}

TEST(NrDictionaryTest, SetItemNeverOverwritesAndBracketInsertsEmpty)
{
    NrDictionary<unsigned, int*> threads;
    int a = 1, b = 2;
    int*& slot = threads.SetItem(7, &a);
    EXPECT_EQ(slot, &a);
    // The same address shows that the second call returns the stored value itself and ignores its
    // argument.
    EXPECT_EQ(&threads.SetItem(7, &b), &slot);
    EXPECT_EQ(threads.SetItem(7, &b), &a);

    EXPECT_FALSE(threads.Contains(9));
    // Merely reading through the brackets inserts the missing key with a null value, as the next
    // line confirms.
    EXPECT_EQ(threads[9], nullptr);
    EXPECT_TRUE(threads.Contains(9));
    threads[9] = &b;
    EXPECT_EQ(threads.Lookup(9)->value, &b);
    EXPECT_EQ(threads[7], &a);
    EXPECT_EQ(threads.Count(), 2u);
    EXPECT_TRUE(threads.Remove(7));
    EXPECT_FALSE(threads.Remove(7));
    EXPECT_EQ(threads.Count(), 1u);
}

// Owning keys and values: copies must be deep and everything released once.
int gLive = 0;

// s is owned but has no destructor to free it; only the traits release it. Null stands for no
// content.
struct Text {
    std::string* s = nullptr;
};

} // namespace

// The base supplies the remaining traits; the functions here hide its versions of the same name.
template <>
struct NrContainerTraits<Text> : NrDefaultContainerTraits<Text> {
    static void copy(Text& dst, const Text& src)
    {
        // dst is emptied before src is read, so the two must be different objects.
        release(dst);
        if (src.s) {
            dst.s = new std::string(*src.s);
            ++gLive;
        }
    }
    static void release(Text& v)
    {
        if (v.s) {
            delete v.s;
            v.s = nullptr;
            --gLive;
        }
    }
    // Descending, to show the dictionary orders by the traits.
    static bool less(const Text& a, const Text& b)
    {
        // The arguments are swapped to reverse the order. A null string compares as an empty one,
        // so it comes after the others.
        return (b.s ? *b.s : std::string()) < (a.s ? *a.s : std::string());
    }
};

namespace {

class NrDictionaryOwningTest : public ::testing::Test {
protected:
    void SetUp() override { gLive = 0; }
    void TearDown() override { EXPECT_EQ(gLive, 0) << "content leaked or released twice"; }

    // A temporary whose content is released on scope exit.
    struct Tmp {
        Text t;
        explicit Tmp(const std::string& v)
        {
            t.s = new std::string(v);
            ++gLive;
        }
        // Releases through the traits to keep the count right. A Tmp must not be copied, as both
        // copies would release the same string.
        ~Tmp() { NrContainerTraits<Text>::release(t); }
    };

    static void put(NrDictionary<Text, Text>& d, const std::string& k, const std::string& v)
    {
        Tmp key(k), value(v);
        // The dictionary stores copies, so both temporaries may go when this returns; a new key
        // leaves the live count two higher.
        d.SetItem(key.t, value.t);
    }

    static std::string dump(const NrDictionary<Text, Text>& d)
    {
        std::string out;
        // Keys must have content here, but a null value prints as nothing, as in "x=;".
        for (auto* n = d.First(); n; n = d.Next(n))
            out += *n->key.s + "=" + (n->value.s ? *n->value.s : "") + ";";
        return out;
    }
};

TEST_F(NrDictionaryOwningTest, AssignmentCopiesDeeplyAndSelfAssignmentKeepsEntries)
{
    {
        NrDictionary<Text, Text> d;
        put(d, "b", "2");
        put(d, "a", "1");
        put(d, "c", "3");
        EXPECT_EQ(dump(d), "c=3;b=2;a=1;");

        NrDictionary<Text, Text>& alias = d;
        d = alias;
        EXPECT_EQ(dump(d), "c=3;b=2;a=1;");
        EXPECT_EQ(gLive, 6);

        NrDictionary<Text, Text> e;
        put(e, "z", "26");
        e = d;
        EXPECT_EQ(dump(e), "c=3;b=2;a=1;");
        // Two dictionaries of three entries with two strings each make 12; the z entry that e held
        // is released.
        EXPECT_EQ(gLive, 12);
        *e.First()->value.s = "changed";
        EXPECT_EQ(dump(d), "c=3;b=2;a=1;");

        NrDictionary<Text, Text> f(d);
        EXPECT_EQ(dump(f), "c=3;b=2;a=1;");

        // Deleting a two-child node moves the next entry by copy.
        Tmp b("b");
        // b went in first and is the root, with c before it and a after it. Its node takes over a
        // copy of a's entry, and the originals must be released once.
        EXPECT_TRUE(d.Remove(b.t));
        EXPECT_EQ(dump(d), "c=3;a=1;");

        Tmp x("x");
        Text& slot = d[x.t];
        EXPECT_EQ(slot.s, nullptr);
        EXPECT_EQ(dump(d), "x=;c=3;a=1;");
    }
    EXPECT_EQ(gLive, 0);
}

// The base tree leaves creating and linking a node as separate steps, and its Insert never
// rotates.
TEST(NrDictionaryTest, PlainBinaryTreeLinksWithoutBalancing)
{
    BinaryTreeBase<int, int> t;
    for (int k : {1, 2, 3, 4})
        t.Insert(t.CreateNode(k, k));
    // Ascending keys make a right spine.
    const BinaryTreeBase<int, int>::Node* n = t.Root();
    for (int k = 1; k <= 4; ++k, n = n->right) {
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->key, k);
        EXPECT_EQ(n->left, nullptr);
    }
    // 0 becomes the root's left child, so the root 1 now has two children and its deletion takes
    // the entry-moving path.
    t.Insert(t.CreateNode(0, 0));
    auto* root = t.Root();
    EXPECT_EQ(t.Delete(root), root); // two children: takes 2's entry
    EXPECT_EQ(root->key, 2);
    EXPECT_EQ(root->right->key, 3);
    // The node that held 2 had only a right child, 3, which moves up into its place and needs its
    // parent link reset to the root.
    EXPECT_EQ(root->right->parent, root);
    std::vector<int> keys;
    for (auto* m = t.First(); m; m = t.Delete(m))
        keys.push_back(m->key);
    EXPECT_EQ(keys, (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(t.Root(), nullptr);
}

} // namespace
