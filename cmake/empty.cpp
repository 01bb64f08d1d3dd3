// An area without sources yet.
