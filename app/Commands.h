#pragma once
// STUB (catalogue owner): pure command builders.
