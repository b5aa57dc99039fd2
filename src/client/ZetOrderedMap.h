// Ordered maps (the ZetMap family): an AVL tree whose nodes know their parent
// and the link that points at them (the parent's left or right field, or the
// map's root), so erase and iteration need no stack. Insert, find and erase
// are O(log n), one allocation per entry. Keys order by their element
// `less`. A map record must not move while it holds nodes (the root's link
// points into it). ZET_DECLARE_MAP(K, V) produces the instance ZetMap_K__V.
#pragma once

#include <algorithm>

#include "Os/ZetPair.h"

// Keeps entries sorted in a height-balanced binary tree and repairs the balance after a change.
// The structs hold the data, Tree's static functions do the work, and the macro at the end wraps
// them as named inline functions for one key and value type. Insert walks down to an empty link,
// hangs a node there and climbs to refresh heights; erase relinks a neighbour into the gap and
// climbs from the lowest changed node. Nodes are relinked, not copied, so a node pointer stays
// good until that node is erased or the map cleared.
template <class K, class V> struct ZetMapNode {
    K key;
    V value;
    ZetMapNode *left;
    ZetMapNode *right;
    ZetMapNode *parent; // null at the root
    ZetMapNode **link;  // the field that points at this node
    int32_t height;     // a leaf has 1
};

// size equals the number of linked nodes between calls. Nodes are freed through allocator, so it
// must stay the one that made them for as long as the map holds entries.
template <class K, class V> struct ZetMap {
    ZetMapNode<K, V> *root;
    ZetSizeT size;
    ZetAllocator *allocator;
};

template <class K, class V> struct ZetMapInsertResult {
    ZetMapNode<K, V> *node; // null when no node could be made
    ZetBool inserted;
};

namespace ZetContainers {

template <class K, class V> struct Tree {
    using M = ZetMap<K, V>;
    using Node = ZetMapNode<K, V>;

    static int32_t height(const Node *n) { return n != nullptr ? n->height : 0; }
    static void fix(Node *n) { n->height = 1 + std::max(height(n->left), height(n->right)); }
    // Positive when the left side is taller. A balanced node has -1, 0 or 1; during a repair the
    // value can reach 2 or -2.
    static int32_t skew(const Node *n) { return height(n->left) - height(n->right); }

    // Sets both directions of a link together. slot must be a field of parent, or the map's root
    // when parent is null; a null child just empties the slot.
    static void attach(Node *parent, Node **slot, Node *child) {
        *slot = child;
        if (child != nullptr) {
            child->parent = parent;
            child->link = slot;
        }
    }
    // Puts n where `old` hung (its parent and link).
    static void replace(Node *old, Node *n) {
        Node *parent = old->parent;
        Node **slot = old->link;
        *slot = n;
        n->parent = parent;
        n->link = slot;
    }

    // Lifts the right child y, which must exist, over x. Key order holds because y's old left
    // subtree lies between x and y and becomes x's right subtree: 1 over 2 over 3 turns into 2
    // above 1 and 3.
    static Node *rotateLeft(Node *x) {
        Node *y = x->right;
        // Parent and slot are read before the attach calls, because attaching x under y overwrites
        // both of x's fields.
        Node *parent = x->parent;
        Node **slot = x->link;
        attach(x, &x->right, y->left);
        attach(y, &y->left, x);
        *slot = y;
        y->parent = parent;
        y->link = slot;
        // x is now below y, so its height must be refreshed first for y's to come out right.
        fix(x);
        fix(y);
        return y;
    }
    static Node *rotateRight(Node *x) {
        Node *y = x->left;
        Node *parent = x->parent;
        Node **slot = x->link;
        attach(x, &x->left, y->right);
        attach(y, &y->right, x);
        *slot = y;
        y->parent = parent;
        y->link = slot;
        fix(x);
        fix(y);
        return y;
    }
    // Restores the height rule at n; returns the root of n's subtree.
    static Node *balance(Node *n) {
        if (skew(n) > 1) {
            // When the left child leans right, a single rotation would only move the excess to the
            // other side, so the child is rotated first. For 3 with left child 1 whose right child
            // is 2, the heights compared are 1 and 0: rotateLeft puts 2 over 1, then rotateRight
            // puts 2 over 3. Equal heights, which an erase can leave, need the single rotation.
            if (height(n->left->right) > height(n->left->left))
                rotateLeft(n->left);
            return rotateRight(n);
        }
        if (skew(n) < -1) {
            if (height(n->right->left) > height(n->right->right))
                rotateRight(n->right);
            return rotateLeft(n);
        }
        fix(n);
        return n;
    }

    static Node *leftmost(Node *n) {
        while (n != nullptr && n->left != nullptr)
            n = n->left;
        return n;
    }
    static Node *rightmost(Node *n) {
        while (n != nullptr && n->right != nullptr)
            n = n->right;
        return n;
    }
    // With a right subtree, the next key is the smallest one in it. Otherwise the climb goes on
    // while it comes from a right child, and the first ancestor reached from its left is next.
    // From the last node it ends at the root, whose null parent is returned.
    static Node *next(const Node *n) {
        if (n->right != nullptr)
            return leftmost(n->right);
        while (n->parent != nullptr && n == n->parent->right)
            n = n->parent;
        return n->parent;
    }
    static Node *previous(const Node *n) {
        if (n->left != nullptr)
            return rightmost(n->left);
        while (n->parent != nullptr && n == n->parent->left)
            n = n->parent;
        return n->parent;
    }

    static M *construct(M *m, ZetAllocator *allocator) {
        m->root = nullptr;
        m->size = 0;
        m->allocator = allocator;
        return m;
    }

    static void freeNode(M *m, Node *n) {
        ZetElementTraits<V>::destroy(&n->value);
        ZetElementTraits<K>::destroy(&n->key);
        ZetAllocatorDeallocate(m->allocator, n, sizeof(Node));
    }
    // Children are freed before their node, because its links cannot be read afterwards. The
    // recursion is as deep as the tree is high.
    static void freeTree(M *m, Node *n) {
        if (n == nullptr)
            return;
        freeTree(m, n->left);
        freeTree(m, n->right);
        freeNode(m, n);
    }
    static void clear(M *m) {
        freeTree(m, m->root);
        m->root = nullptr;
        m->size = 0;
    }

    // Keys are never tested for equality: when neither is less than the other they count as the
    // same, so less must be a strict ordering.
    static Node *find(const M *m, const K *key) {
        Node *n = m->root;
        while (n != nullptr) {
            if (ZetElementTraits<K>::less(key, &n->key))
                n = n->left;
            else if (ZetElementTraits<K>::less(&n->key, key))
                n = n->right;
            else
                return n;
        }
        return nullptr;
    }

    static ZetMapInsertResult<K, V> insert(M *m, const ZetPair<K, V> *pair) {
        Node *parent = nullptr;
        // slot follows the field where the key would hang and parent the node owning it. The loop
        // ends at an empty field, so the new node is attached without another comparison; in an
        // empty map that is root, with a null parent.
        Node **slot = &m->root;
        while (*slot != nullptr) {
            parent = *slot;
            if (ZetElementTraits<K>::less(&pair->first, &parent->key))
                slot = &parent->left;
            else if (ZetElementTraits<K>::less(&parent->key, &pair->first))
                slot = &parent->right;
            else
                return {parent, ZET_FALSE};
        }
        auto *node = static_cast<Node *>(ZetAllocatorAllocate(m->allocator, sizeof(Node)));
        if (node == nullptr)
            return {nullptr, ZET_FALSE};
        // Key and value are copied before the node is linked, so a failed copy is undone on the
        // node alone and the tree is untouched.
        if (!ZetElementTraits<K>::copy(&node->key, &pair->first)) {
            ZetAllocatorDeallocate(m->allocator, node, sizeof(Node));
            return {nullptr, ZET_FALSE};
        }
        if (!ZetElementTraits<V>::copy(&node->value, &pair->second)) {
            ZetElementTraits<K>::destroy(&node->key);
            ZetAllocatorDeallocate(m->allocator, node, sizeof(Node));
            return {nullptr, ZET_FALSE};
        }
        node->left = node->right = nullptr;
        node->height = 1;
        attach(parent, slot, node);
        ++m->size;
        // One rotation restores an insert; above a node whose height holds nothing changes.
        for (Node *p = parent; p != nullptr; p = p->parent) {
            // Heights below p are already current here. Inserting 1, 2, 3 in order, node 2 grows
            // to height 2, then node 1 has skew 0 - 2 = -2 and a left rotation puts 2 at the root.
            if (skew(p) > 1 || skew(p) < -1) {
                balance(p);
                break;
            }
            int32_t before = p->height;
            fix(p);
            if (p->height == before)
                break;
        }
        return {node, ZET_TRUE};
    }

    static Node *erase(M *m, Node *n) {
        // Looked up while n's links are still whole. The pointer stays good even when this is the
        // node moved into n's place.
        Node *following = next(n);
        Node *start; // the lowest node whose subtree changed
        if (n->left != nullptr || n->right != nullptr) {
            // An in-order neighbour takes n's place:
            // the predecessor when there is a left subtree, else the successor.
            bool fromLeft = n->left != nullptr;
            Node *r = fromLeft ? rightmost(n->left) : leftmost(n->right);
            Node *inner = fromLeft ? r->left : r->right; // r's only child
            // If r is n's direct child it keeps its own child, and r is the lowest place to
            // rebalance. Otherwise r's old parent loses a node and comes first. Erasing 4 from a
            // tree with 2 and 5 below it, and 1 and 3 below 2, moves 3 to the top and starts the
            // climb at 2.
            if (r->parent == n) {
                start = r;
            } else {
                start = r->parent;
                attach(r->parent, r->link, inner);
                if (fromLeft)
                    attach(r, &r->left, n->left);
                else
                    attach(r, &r->right, n->right);
            }
            if (fromLeft)
                attach(r, &r->right, n->right);
            else
                attach(r, &r->left, n->left);
            replace(n, r);
            r->height = n->height;
        } else {
            *n->link = nullptr;
            start = n->parent;
        }
        // An erase may need a rotation at every level up to the root.
        for (Node *p = start; p != nullptr;)
            p = balance(p)->parent;
        freeNode(m, n);
        --m->size;
        return following;
    }
};

} // namespace ZetContainers

#define ZET_MAP_OP(K, V, Op) ZetMap_##K##__##V##Op
// K and V are pasted into names, so each must be a single identifier; a pointer type needs a
// typedef first. Expanding the macro twice for one pair in the same translation unit would define
// its functions twice. The closing static_assert takes the semicolon written after the macro.
#define ZET_DECLARE_MAP(K, V)                                                                                        \
    typedef ZetMap<K, V> ZetMap_##K##__##V;                                                                          \
    typedef ZetMapNode<K, V> ZetMapNode_##K##__##V;                                                                  \
    typedef ZetMapInsertResult<K, V> ZetMapInsertResult_##K##__##V;                                                  \
    inline ZetMap<K, V> *ZET_MAP_OP(K, V, Construct)(ZetMap<K, V> * m, ZetAllocator * allocator) {                  \
        return ZetContainers::Tree<K, V>::construct(m, allocator);                                                   \
    }                                                                                                                \
    inline void ZET_MAP_OP(K, V, Destruct)(ZetMap<K, V> * m) { ZetContainers::Tree<K, V>::clear(m); }                \
    inline void ZET_MAP_OP(K, V, Clear)(ZetMap<K, V> * m) { ZetContainers::Tree<K, V>::clear(m); }                   \
    inline ZetSizeT ZET_MAP_OP(K, V, Size)(const ZetMap<K, V> *m) { return m->size; }                                \
    inline ZetBool ZET_MAP_OP(K, V, Empty)(const ZetMap<K, V> *m) { return m->size == 0; }                           \
    /* The node holding the key, or NULL. */                                                                         \
    inline ZetMapNode<K, V> *ZET_MAP_OP(K, V, Find)(const ZetMap<K, V> *m, const K *key) {                           \
        return ZetContainers::Tree<K, V>::find(m, key);                                                              \
    }                                                                                                                \
    /* {present node, ZET_FALSE} for a key already there (its value kept); {NULL, ZET_FALSE} out of memory. */      \
    inline ZetMapInsertResult<K, V> ZET_MAP_OP(K, V, Insert)(ZetMap<K, V> * m, const ZetPair<K, V> *pair) {          \
        return ZetContainers::Tree<K, V>::insert(m, pair);                                                           \
    }                                                                                                                \
    /* The node after the erased one in key order, or NULL. */                                                       \
    inline ZetMapNode<K, V> *ZET_MAP_OP(K, V, Erase)(ZetMap<K, V> * m, ZetMapNode<K, V> * node) {                   \
        return ZetContainers::Tree<K, V>::erase(m, node);                                                            \
    }                                                                                                                \
    /* In-order iteration; NULL past either end. */                                                                  \
    inline ZetMapNode<K, V> *ZET_MAP_OP(K, V, First)(const ZetMap<K, V> *m) {                                        \
        return ZetContainers::Tree<K, V>::leftmost(m->root);                                                         \
    }                                                                                                                \
    inline ZetMapNode<K, V> *ZET_MAP_OP(K, V, Last)(const ZetMap<K, V> *m) {                                         \
        return ZetContainers::Tree<K, V>::rightmost(m->root);                                                        \
    }                                                                                                                \
    inline ZetMapNode<K, V> *ZET_MAP_OP(K, V, Next)(const ZetMapNode<K, V> *node) {                                  \
        return ZetContainers::Tree<K, V>::next(node);                                                                \
    }                                                                                                                \
    inline ZetMapNode<K, V> *ZET_MAP_OP(K, V, Previous)(const ZetMapNode<K, V> *node) {                              \
        return ZetContainers::Tree<K, V>::previous(node);                                                            \
    }                                                                                                                \
    static_assert(true, "")
