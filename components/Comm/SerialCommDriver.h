#pragma once
// STUB
