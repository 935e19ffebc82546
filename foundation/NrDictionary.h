/*
 * Stores key and value pairs in linked nodes, in three layers: a plain binary search tree with
 * lookup, walking, linking and unlinking; a red-black layer that overrides node creation,
 * insertion and deletion to keep the height logarithmic; and the dictionary with its item access
 * and deep copy. An insertion looks the key up, creates a node, links it as a red leaf and repairs
 * the colours upwards. A deletion unlinks a node with at most one child and repairs only if that
 * node was black. All layers share fRoot, and parent links let walks and repairs climb without a
 * stack.
 */
#pragma once

// Ordered map on a red-black tree. Keys are ordered by
// NrContainerTraits<K>::less; keys and values are copied and released through
// NrContainerTraits (see NrArray.h). There is no element count: Count() walks.
//
// A value slot stays valid until its key is removed, the dictionary is
// assigned or destroyed, or a removal moves the entry: removing a node with
// two children moves the following entry into the removed node's place.

#include "NrArray.h"

// The virtual CreateNode, Insert and Delete belong together: a derived tree that needs more data
// per node overrides all three, and a node passed to Insert must come from the same tree's
// CreateNode.
template <typename K, typename V>
class BinaryTreeBase {
public:
    class Node {
    public:
        Node(const K& k, const V& v) : left(nullptr), right(nullptr), parent(nullptr)
        {
            NrContainerTraits<K>::copy(key, k);
            try {
                NrContainerTraits<V>::copy(value, v);
            } catch (...) {
                // The destructor does not run for an object whose constructor throws, so what key
                // and value own is released by hand.
                NrContainerTraits<V>::release(value);
                NrContainerTraits<K>::release(key);
                throw;
            }
        }

        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;

        // A node owns its subtrees.
        virtual ~Node()
        {
            // Recursion goes as deep as the tree is high, which balancing keeps small. A node must
            // be cut from its children before it is deleted alone, see DestroySpliced.
            delete left;
            delete right;
            NrContainerTraits<V>::release(value);
            NrContainerTraits<K>::release(key);
        }

        // Decides the node's place, so it must not change in a way that alters the order while the
        // node is linked.
        K key;
        V value;
        Node* left;
        Node* right;
        Node* parent;
    };

    BinaryTreeBase() : fRoot(nullptr) {}
    BinaryTreeBase(const BinaryTreeBase&) = delete;
    BinaryTreeBase& operator=(const BinaryTreeBase&) = delete;

    virtual ~BinaryTreeBase() { delete fRoot; }

    // Throws kNrExceptionOutOfMemory when the node cannot be made.
    virtual Node* CreateNode(const K& key, const V& value)
    {
        // The nothrow form yields null only when memory runs out; an exception from copying the
        // key or value still passes through to the caller.
        Node* n = new (std::nothrow) Node(key, value);
        if (!n)
            throw kNrExceptionOutOfMemory;
        return n;
    }

    // Links the node as a leaf, without balancing.
    virtual void Insert(Node* node) { LinkLeaf(node); }

    // Removes and destroys the entry of the node; returns the node that now
    // holds the following entry, or null.
    virtual Node* Delete(Node* z)
    {
        if (!z)
            return nullptr;
        Node* y = SpliceTarget(z);
        // Worked out before the splice changes the links. With two children the following entry is
        // copied into z, so z is the answer: deleting 2 from a root 2 with children 1 and 3
        // returns the same node, now holding 3. A loop that deletes while walking must continue
        // from this result.
        Node* next = y == z ? Next(z) : z;
        Node* xParent = nullptr;
        Splice(z, y, xParent);
        DestroySpliced(y);
        return next;
    }

    Node* Root() const { return fRoot; }

    Node* Lookup(const K& key) const
    {
        Node* n = fRoot;
        while (n) {
            // Two keys are equal when neither is less than the other, so the key type needs no
            // operator==.
            if (NrContainerTraits<K>::less(key, n->key))
                n = n->left;
            else if (NrContainerTraits<K>::less(n->key, key))
                n = n->right;
            else
                return n;
        }
        return nullptr;
    }

    bool Contains(const K& key) const { return Lookup(key) != nullptr; }

    // Lookup and Delete; false when the key is absent.
    bool Remove(const K& key)
    {
        Node* n = Lookup(key);
        if (!n)
            return false;
        Delete(n);
        return true;
    }

    // In-order walk: for (n = First(); n; n = Next(n)).
    Node* First() const { return fRoot ? Leftmost(fRoot) : nullptr; }

    // The following node is the leftmost of the right subtree. Without one, it is the first
    // ancestor reached from a left child; climbing past the root gives null, which ends the walk.
    static Node* Next(const Node* n)
    {
        if (!n)
            return nullptr;
        if (n->right)
            return Leftmost(n->right);
        Node* p = n->parent;
        while (p && n == p->right) {
            n = p;
            p = p->parent;
        }
        return p;
    }

    bool IsEmpty() const { return fRoot == nullptr; }

    unsigned Count() const
    {
        unsigned c = 0;
        for (Node* n = First(); n; n = Next(n))
            ++c;
        return c;
    }

protected:
    static Node* Leftmost(Node* n)
    {
        while (n->left)
            n = n->left;
        return n;
    }

    // Equal keys go to the right and are not detected, so a caller that wants unique keys must
    // look up first, as SetItem does.
    void LinkLeaf(Node* node)
    {
        node->left = node->right = nullptr;
        Node* parent = nullptr;
        Node* n = fRoot;
        bool goLeft = false;
        while (n) {
            parent = n;
            goLeft = NrContainerTraits<K>::less(node->key, n->key);
            n = goLeft ? n->left : n->right;
        }
        node->parent = parent;
        if (!parent)
            fRoot = node;
        else if (goLeft)
            parent->left = node;
        else
            parent->right = node;
    }

    // The node taken out of the tree for z: z itself when it lacks a child,
    // else its successor.
    static Node* SpliceTarget(Node* z)
    {
        // The leftmost node of the right subtree has no left child, so the node taken out has at
        // most one child and that child can simply take its place.
        return (z->left && z->right) ? Leftmost(z->right) : z;
    }

    // Moves y's entry into z when they differ, then puts y's only child in
    // y's place. Returns that child (may be null) and its parent.
    Node* Splice(Node* z, Node* y, Node*& xParent)
    {
        // Only the entry moves; z keeps its links and, in the coloured tree, its colour. The copy
        // leaves y with its own content, which is released when y is destroyed.
        if (y != z) {
            NrContainerTraits<K>::release(z->key);
            NrContainerTraits<K>::copy(z->key, y->key);
            NrContainerTraits<V>::release(z->value);
            NrContainerTraits<V>::copy(z->value, y->value);
        }
        Node* x = y->left ? y->left : y->right;
        // Handed back because x may be null, and the repair then has no other way to find its
        // place in the tree.
        xParent = y->parent;
        if (x)
            x->parent = xParent;
        if (!xParent)
            fRoot = x;
        else if (y == xParent->left)
            xParent->left = x;
        else
            xParent->right = x;
        return x;
    }

    static void DestroySpliced(Node* y)
    {
        // The destructor deletes both subtrees, so a child that now hangs elsewhere in the tree
        // would be destroyed with y if these links stayed.
        y->left = y->right = y->parent = nullptr;
        delete y;
    }

    Node* fRoot;
};

// Keeps three rules: the root is black, a red node has no red child, and every path from a node
// down to a missing child passes the same number of black nodes. Together they limit the longest
// path to about twice the shortest.
template <typename K, typename V>
class RedBlackTreeBase : public BinaryTreeBase<K, V> {
public:
    using Node = typename BinaryTreeBase<K, V>::Node;

    enum { kBlack = 0, kRed = 1 };

    class RedBlackNode : public Node {
    public:
        RedBlackNode(const K& k, const V& v) : Node(k, v), colour(kBlack) {}
        unsigned colour;
    };

    // Missing children count as black, which spares the repairs most null tests. The cast relies
    // on each node having been made by this class's CreateNode.
    static unsigned ColourOf(const Node* n)
    {
        return n ? static_cast<const RedBlackNode*>(n)->colour : unsigned(kBlack);
    }

    Node* CreateNode(const K& key, const V& value) override
    {
        Node* n = new (std::nothrow) RedBlackNode(key, value);
        if (!n)
            throw kNrExceptionOutOfMemory;
        return n;
    }

    void Insert(Node* node) override
    {
        this->LinkLeaf(node);
        // A red leaf leaves the black counts alone, so the only rule it can break is that of a red
        // node under a red parent.
        SetColour(node, kRed);
        Node* z = node;
        while (z->parent && ColourOf(z->parent) == kRed) {
            Node* p = z->parent;
            Node* g = p->parent; // a red parent is never the root
            if (p == g->left) {
                Node* u = g->right;
                // With a red uncle, recolouring is enough here, but g turns red and may clash with
                // its own parent, so the loop goes on from g.
                if (ColourOf(u) == kRed) {
                    SetColour(p, kBlack);
                    SetColour(u, kBlack);
                    SetColour(g, kRed);
                    z = g;
                } else {
                    // An inner grandchild is first rotated to the outside, since rotating g alone
                    // would leave the two reds in a row.
                    if (z == p->right) {
                        z = p;
                        RotateLeft(z);
                        p = z->parent;
                    }
                    SetColour(p, kBlack);
                    SetColour(g, kRed);
                    RotateRight(g);
                }
            } else {
                Node* u = g->left;
                if (ColourOf(u) == kRed) {
                    SetColour(p, kBlack);
                    SetColour(u, kBlack);
                    SetColour(g, kRed);
                    z = g;
                } else {
                    if (z == p->left) {
                        z = p;
                        RotateRight(z);
                        p = z->parent;
                    }
                    // Inserting 1, 2, 3 ends here: 2 turns black, 1 turns red, and rotating 1 to
                    // the left makes 2 the root with red children 1 and 3.
                    SetColour(p, kBlack);
                    SetColour(g, kRed);
                    RotateLeft(g);
                }
            }
        }
        // Recolouring may have reached the root and made it red; blackening it adds one to every
        // path alike.
        SetColour(this->fRoot, kBlack);
    }

    Node* Delete(Node* z) override
    {
        if (!z)
            return nullptr;
        Node* y = this->SpliceTarget(z);
        Node* next = y == z ? this->Next(z) : z;
        unsigned yColour = ColourOf(y);
        Node* xParent = nullptr;
        // A missing x is tracked through its parent instead of a sentinel node.
        Node* x = this->Splice(z, y, xParent);
        // Taking out a red node changes no black count. A black one leaves the paths through x one
        // short.
        if (yColour == kBlack)
            DeleteFixup(x, xParent);
        this->DestroySpliced(y);
        return next;
    }

private:
    static void SetColour(Node* n, unsigned c)
    {
        if (n)
            static_cast<RedBlackNode*>(n)->colour = c;
    }

    // Needs a right child. The order of keys is kept because y's left subtree, whose keys lie
    // between x and y, becomes x's right. Nodes are relinked and not copied, so references to
    // values survive.
    void RotateLeft(Node* x)
    {
        Node* y = x->right;
        x->right = y->left;
        if (y->left)
            y->left->parent = x;
        y->parent = x->parent;
        if (!x->parent)
            this->fRoot = y;
        else if (x == x->parent->left)
            x->parent->left = y;
        else
            x->parent->right = y;
        y->left = x;
        x->parent = y;
    }

    void RotateRight(Node* x)
    {
        Node* y = x->left;
        x->left = y->right;
        if (y->right)
            y->right->parent = x;
        y->parent = x->parent;
        if (!x->parent)
            this->fRoot = y;
        else if (x == x->parent->right)
            x->parent->right = y;
        else
            x->parent->left = y;
        y->right = x;
        x->parent = y;
    }

    // Paths through x lack one black node; the loop either makes up for it by rotation or passes
    // the lack to the parent. The sibling w is never null, as its side must hold at least one
    // black node more. Deleting 1 from an all-black 2 with children 1 and 3 turns 3 red and stops
    // at the root.
    void DeleteFixup(Node* x, Node* xParent)
    {
        while (x != this->fRoot && ColourOf(x) == kBlack) {
            if (x == xParent->left) {
                Node* w = xParent->right;
                // A red sibling is rotated above the parent, which gives x a black sibling for the
                // cases below.
                if (ColourOf(w) == kRed) {
                    SetColour(w, kBlack);
                    SetColour(xParent, kRed);
                    RotateLeft(xParent);
                    w = xParent->right;
                }
                if (ColourOf(w->left) == kBlack && ColourOf(w->right) == kBlack) {
                    // Reddening w makes its side equally short, so the lack now belongs to the
                    // parent. If that parent is red, the loop ends and the last line of the method
                    // blackens it.
                    SetColour(w, kRed);
                    x = xParent;
                    xParent = x->parent;
                } else {
                    // Only the near child of w is red: this rotation brings a red node to the far
                    // side, where the final step needs it.
                    if (ColourOf(w->right) == kBlack) {
                        SetColour(w->left, kBlack);
                        SetColour(w, kRed);
                        RotateRight(w);
                        w = xParent->right;
                    }
                    SetColour(w, ColourOf(xParent));
                    SetColour(xParent, kBlack);
                    SetColour(w->right, kBlack);
                    RotateLeft(xParent);
                    // The rotation has restored all counts; setting x to the root ends the loop.
                    x = this->fRoot;
                    xParent = nullptr;
                }
            } else {
                // Mirror image of the branch above, with left and right exchanged.
                Node* w = xParent->left;
                if (ColourOf(w) == kRed) {
                    SetColour(w, kBlack);
                    SetColour(xParent, kRed);
                    RotateRight(xParent);
                    w = xParent->left;
                }
                if (ColourOf(w->left) == kBlack && ColourOf(w->right) == kBlack) {
                    SetColour(w, kRed);
                    x = xParent;
                    xParent = x->parent;
                } else {
                    if (ColourOf(w->left) == kBlack) {
                        SetColour(w->right, kBlack);
                        SetColour(w, kRed);
                        RotateLeft(w);
                        w = xParent->left;
                    }
                    SetColour(w, ColourOf(xParent));
                    SetColour(xParent, kBlack);
                    SetColour(w->left, kBlack);
                    RotateRight(xParent);
                    x = this->fRoot;
                    xParent = nullptr;
                }
            }
        }
        // Absorbs the missing black when x is red, and does nothing when x is null because the
        // tree has become empty.
        SetColour(x, kBlack);
    }
};

template <typename K, typename V>
class NrDictionary : public RedBlackTreeBase<K, V> {
public:
    using Node = typename BinaryTreeBase<K, V>::Node;

    NrDictionary() = default;

    NrDictionary(const NrDictionary& other) : RedBlackTreeBase<K, V>() { CopyFrom(other); }

    ~NrDictionary() override = default;

    // Never overwrites: an existing key keeps its value.
    V& SetItem(const K& key, const V& value)
    {
        Node* n = this->Lookup(key);
        if (n)
            return n->value;
        n = this->CreateNode(key, value);
        this->Insert(n);
        return n->value;
    }

    // Reading an absent key also inserts it with a default value; use Lookup or Contains to test
    // without changing the dictionary.
    V& operator[](const K& key) { return SetItem(key, V()); }

    NrDictionary& operator=(const NrDictionary& other)
    {
        if (this == &other)
            return *this;
        delete this->fRoot;
        // Cleared before copying, as CopyFrom starts by searching this tree and would follow the
        // freed root.
        this->fRoot = nullptr;
        CopyFrom(other);
        return *this;
    }

private:
    void CopyFrom(const NrDictionary& other)
    {
        // Entries are inserted anew in key order, so the copy holds the same entries but may have
        // a different shape and colours from the source.
        for (Node* n = other.First(); n; n = other.Next(n))
            if (!this->Contains(n->key))
                SetItem(n->key, n->value);
    }
};
