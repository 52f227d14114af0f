#pragma once
// Placeholder until the report types land.
