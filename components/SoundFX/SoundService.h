#pragma once
// STUB
class SoundService { public: virtual ~SoundService() = default; };
