-- The collector's first schema, as tavrin 1.8 made it (no version table): the migration's
-- starting point, for the schema tests and the summary's benchmark.
CREATE TABLE runs (run TEXT PRIMARY KEY, station TEXT NOT NULL, meter TEXT NOT NULL, grp INTEGER,
  address INTEGER, tool TEXT, start TEXT, location TEXT, line TEXT, limits TEXT, source TEXT,
  end TEXT, ended TEXT, readings INTEGER);
CREATE TABLE readings (run TEXT NOT NULL, seq INTEGER NOT NULL, station TEXT NOT NULL,
  meter TEXT NOT NULL, grp INTEGER NOT NULL, address INTEGER NOT NULL, time TEXT NOT NULL,
  value REAL, unit TEXT, status INTEGER NOT NULL, status_name TEXT, verdict TEXT, source TEXT,
  PRIMARY KEY (run, seq)) WITHOUT ROWID;
CREATE INDEX readings_station_time ON readings (station, time);
