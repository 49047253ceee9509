#pragma once
// STUB
class CommDriver { public: virtual ~CommDriver() = default; };
