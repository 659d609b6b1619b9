// The DETAILS output of EFFECT statements, written per BY group after the ClassLevels table.
#pragma once

struct DesignDescription;
struct TableManager;

// Writes the group ConstructedEffectInfo for the fixed design's pieces with DETAILS; nothing
// when no piece asks for it or the step has no table manager.
void write_constructed_effect_tables(TableManager* manager, DesignDescription* fixed_design);
