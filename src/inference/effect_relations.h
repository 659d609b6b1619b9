// How two effects of one design relate: the same, one within the other's column space,
// or unrelated. Effects of CLASS and continuous variables are decided on their variable
// lists; effects with constructed pieces by structural rules, else by a partial sweep of
// the cross products held in the design's containment memo.
#pragma once

struct ConstructedEffect;
struct ContainmentMemo;
struct DesignDescription;
struct ModelEffect;

// Relation code (design/list_relations.h) of effect a to effect b of the same design.
int effect_relation(const ModelEffect* a, const ModelEffect* b);

// 0 or 1 when right's columns lie within left's column space (0 when both have as many
// columns), 999 otherwise or when memo is null.
int test_containment_numerically(const ModelEffect* left, const ModelEffect* right, const ContainmentMemo* memo);

// The level of CLASS member t of piece q at piece column j: the column itself for LAG, the
// member's level mapped to column j for MULTIMEMBER and COLLECTION (the maps of
// build_component_column_maps), -1 where none or for other kinds.
int piece_member_level(const ConstructedEffect* q, int j, int t);

// 1 when column c1 of e1 and column c2 of e2 agree on the level of every CLASS variable
// the two effects share, as CLASS variables or as members of their MULTIMEMBER, COLLECTION
// and LAG pieces; 0 otherwise.
int match_column_levels(const ModelEffect* e1, int c1, const ModelEffect* e2, int c2);

// 0 when effect k of the design can have LS-means, 1 when it cannot (continuous variables,
// several pieces, a spline or polynomial piece, continuous members, k out of range).
int check_lsmeans_effect(const DesignDescription* design, int k);
