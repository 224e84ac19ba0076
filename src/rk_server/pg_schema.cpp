#include "rk_server/pg_schema.h"

#include "rk_server/schema_step.h"

namespace rovak::server {
namespace {

// Schema 2, numbered as the SQLite file's: accounts, games and saves, and the store's identity
// and revision. Every change to a game or a save raised the revision in the same transaction,
// whichever server process made it (schema 4 counts per account). Names compare byte by byte (the "C"
// collation), as listings are ordered.
constexpr const char* schema_2_sql = R"sql(
CREATE TABLE comptes (
    id BIGSERIAL PRIMARY KEY,
    nom TEXT COLLATE "C" NOT NULL UNIQUE,
    salt BYTEA NOT NULL,
    iteracions BIGINT NOT NULL,
    hash BYTEA NOT NULL
);
CREATE TABLE videojocs (
    id BIGSERIAL PRIMARY KEY,
    compte BIGINT NOT NULL REFERENCES comptes(id) ON DELETE CASCADE,
    nom TEXT COLLATE "C" NOT NULL,
    UNIQUE (compte, nom)
);
CREATE TABLE partides (
    id BIGSERIAL PRIMARY KEY,
    videojoc BIGINT NOT NULL REFERENCES videojocs(id) ON DELETE CASCADE,
    nom TEXT COLLATE "C" NOT NULL,
    hash TEXT NOT NULL,
    contingut BYTEA NOT NULL,
    UNIQUE (videojoc, nom)
);
CREATE TABLE magatzem (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    identitat TEXT NOT NULL,
    revisio BIGINT NOT NULL
);
INSERT INTO magatzem (id, identitat, revisio) VALUES (1, replace(gen_random_uuid()::text, '-', ''), 0);
CREATE FUNCTION magatzem_nova_revisio() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    UPDATE magatzem SET revisio = revisio + 1 WHERE id = 1;
    RETURN NULL;
END $$;
CREATE TRIGGER revisio_partida AFTER INSERT OR UPDATE OR DELETE ON partides
    FOR EACH ROW EXECUTE FUNCTION magatzem_nova_revisio();
CREATE TRIGGER revisio_videojoc AFTER INSERT OR DELETE ON videojocs
    FOR EACH ROW EXECUTE FUNCTION magatzem_nova_revisio();
)sql";

// Schema 3: the history, the contents a save lost to an upload or a deletion. Left out of the
// revision: keeping a version is part of the write that raises it.
constexpr const char* schema_3_sql = R"sql(
CREATE TABLE versions (
    id BIGSERIAL PRIMARY KEY,
    videojoc BIGINT NOT NULL REFERENCES videojocs(id) ON DELETE CASCADE,
    nom TEXT COLLATE "C" NOT NULL,
    hash TEXT NOT NULL,
    mida BIGINT NOT NULL,
    creat BIGINT NOT NULL,
    contingut BYTEA NOT NULL
);
CREATE INDEX versions_per_partida ON versions (videojoc, nom, id);
)sql";

// Schema 4: a revision per account in place of the store's one, which every write of every
// account had to lock, so that all commits queued on one row. A write now raises only its
// account's revision, whose row the write locks already. The numbers come from one sequence,
// which takes no lock and never goes back, so that a new account or one created again never
// reports a revision below one a client has seen; the accounts start at the store's revision,
// which its clients last saw. A transaction raises its account's revision once, however many
// saves it writes: all of them commit together. Also the login throttle's records, shared by
// every process and kept across restarts.
constexpr const char* schema_4_sql = R"sql(
CREATE SEQUENCE revisions;
SELECT setval('revisions', GREATEST((SELECT revisio FROM magatzem WHERE id = 1), 1));
ALTER TABLE comptes ADD COLUMN revisio BIGINT;
UPDATE comptes SET revisio = (SELECT revisio FROM magatzem WHERE id = 1);
ALTER TABLE comptes ALTER COLUMN revisio SET DEFAULT nextval('revisions');
ALTER TABLE comptes ALTER COLUMN revisio SET NOT NULL;
DROP TRIGGER revisio_partida ON partides;
DROP TRIGGER revisio_videojoc ON videojocs;
DROP FUNCTION magatzem_nova_revisio();
CREATE FUNCTION compte_nova_revisio(compte BIGINT) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    IF current_setting('rovak.compte_revisat', true) IS DISTINCT FROM compte::text THEN
        UPDATE comptes SET revisio = nextval('revisions') WHERE id = compte;
        PERFORM set_config('rovak.compte_revisat', compte::text, true);
    END IF;
END $$;
CREATE FUNCTION partida_nova_revisio() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM compte_nova_revisio((SELECT compte FROM videojocs WHERE id = COALESCE(NEW.videojoc, OLD.videojoc)));
    RETURN NULL;
END $$;
CREATE FUNCTION videojoc_nova_revisio() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM compte_nova_revisio(COALESCE(NEW.compte, OLD.compte));
    RETURN NULL;
END $$;
CREATE TRIGGER revisio_partida AFTER INSERT OR UPDATE OR DELETE ON partides
    FOR EACH ROW EXECUTE FUNCTION partida_nova_revisio();
CREATE TRIGGER revisio_videojoc AFTER INSERT OR DELETE ON videojocs
    FOR EACH ROW EXECUTE FUNCTION videojoc_nova_revisio();
CREATE TABLE intents (
    clau TEXT COLLATE "C" PRIMARY KEY,
    fallades BIGINT NOT NULL,
    darrera BIGINT NOT NULL
);
CREATE INDEX intents_per_data ON intents (darrera);
)sql";

// Schema 5: what the operator sets on an account: disabled, and its own quota in bytes (0 for
// none, NULL for the server's default).
constexpr const char* schema_5_sql = R"sql(
ALTER TABLE comptes ADD COLUMN desactivat BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE comptes ADD COLUMN quota BIGINT;
)sql";

// Schema 6: contents too large for a row go to large objects, written as they arrive, which the
// row names (`objecte`) with their size (`mida`); a row without one holds its content itself. A
// large object that a row lets go of is removed in the same transaction, unless a version took
// it.
constexpr const char* schema_6_sql = R"sql(
ALTER TABLE partides ADD COLUMN objecte OID, ADD COLUMN mida BIGINT;
ALTER TABLE versions ADD COLUMN objecte OID;
CREATE INDEX partides_per_objecte ON partides (objecte) WHERE objecte IS NOT NULL;
CREATE INDEX versions_per_objecte ON versions (objecte) WHERE objecte IS NOT NULL;
CREATE FUNCTION objecte_deixat() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM partides WHERE objecte = OLD.objecte)
            AND NOT EXISTS (SELECT 1 FROM versions WHERE objecte = OLD.objecte) THEN
        PERFORM lo_unlink(OLD.objecte);
    END IF;
    RETURN NULL;
END $$;
CREATE TRIGGER objecte_partida AFTER UPDATE OF objecte OR DELETE ON partides
    FOR EACH ROW WHEN (OLD.objecte IS NOT NULL) EXECUTE FUNCTION objecte_deixat();
CREATE TRIGGER objecte_versio AFTER DELETE ON versions
    FOR EACH ROW WHEN (OLD.objecte IS NOT NULL) EXECUTE FUNCTION objecte_deixat();
)sql";

// Schema 7: the web page's sessions, by a hash of their token, shared by every process, and the
// time of each save's last change (NULL for saves written before it was kept).
constexpr const char* schema_7_sql = R"sql(
ALTER TABLE partides ADD COLUMN canviat BIGINT;
ALTER TABLE partides ALTER COLUMN canviat SET DEFAULT extract(epoch FROM now())::bigint;
CREATE TABLE sessions (
    hash TEXT COLLATE "C" PRIMARY KEY,
    compte BIGINT NOT NULL REFERENCES comptes(id) ON DELETE CASCADE,
    caduca BIGINT NOT NULL
);
CREATE INDEX sessions_per_compte ON sessions (compte);
CREATE INDEX sessions_per_data ON sessions (caduca);
)sql";

constexpr SchemaStep schema_steps[] = {{2, schema_2_sql}, {3, schema_3_sql}, {4, schema_4_sql},
                                       {5, schema_5_sql}, {6, schema_6_sql}, {7, schema_7_sql}};
constexpr int schema_version = latest_version(schema_steps);

// Held for the migration's transaction, so that two processes starting on an empty database
// do not both create the tables. Any number would do; this one is ours alone.
constexpr std::int64_t migration_lock = 0x726f76616b;

Result<void> migrate(PgConnection& conn, const std::string& shown) {
    RK_TRY_VOID(conn.exec("SELECT pg_advisory_xact_lock($1)", PgParams().integer(migration_lock)));
    RK_TRY_VOID(
        conn.exec_script("CREATE TABLE IF NOT EXISTS esquema (id INTEGER PRIMARY KEY CHECK (id = 1), versio "
                         "BIGINT NOT NULL)"));
    RK_TRY_ASSIGN(PgResult found, conn.exec("SELECT versio FROM esquema WHERE id = 1"));
    const std::int64_t version = found.rows() > 0 ? found.integer(0, 0) : 0;
    if (version > schema_version)
        return make_error("La base de dades \"" + shown + "\" és d'una versió més nova d'aquest servidor.");
    if (version == schema_version) return {};
    for (const SchemaStep& step : schema_steps) {
        if (step.version > version) RK_TRY_VOID(conn.exec_script(step.sql));
    }
    RK_TRY_VOID(
        conn.exec("INSERT INTO esquema (id, versio) VALUES (1, $1) "
                  "ON CONFLICT (id) DO UPDATE SET versio = excluded.versio",
                  PgParams().integer(schema_version)));
    return {};
}

}  // namespace

Result<void> migrate_pg_schema(PgConnection& conn, const std::string& shown) {
    return pg_transaction(conn, [&] { return migrate(conn, shown); });
}

}  // namespace rovak::server
