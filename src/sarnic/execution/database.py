"""`Database`: runs queries on one database and hands back model instances.

A fetch is one pass: query → the core's statement → the backend's driver →
rows → the model's converters → instances. Transactions follow the task:
inside `async with db.transaction()`, every statement of the same task (and
of tasks it starts) runs on the transaction's connection.
"""

from __future__ import annotations

import asyncio
import contextvars
import logging
from collections.abc import AsyncGenerator, AsyncIterator, Awaitable, Callable, Generator, Sequence
from contextlib import aclosing, asynccontextmanager
from time import perf_counter
from typing import Any, TypeVar, overload

from sarnic import schema
from sarnic.execution import backends
from sarnic.execution.driver_rows import driver_rows
from sarnic.execution.backends.base import Backend, Connection, Result, interleaved, time_connections
from sarnic.execution.backends.url_options import pool_options
from sarnic.errors import NotSupportedError, OperationalError, ProgrammingError, not_supported
from sarnic.query.expr import Excluded
from sarnic.query.model import Model
from sarnic.query.base import Query
from sarnic.query.bulk import BulkDelete, BulkInsert, BulkUpdate
from sarnic.query.select import Select
from sarnic.query.shapes import fields_key, joins_key
from sarnic.query.values import Values
from sarnic.query.writes import Delete, Insert, Update, Upsert
from sarnic.query.links import LinkChange
from sarnic.execution import links, prefetch
from sarnic.execution.rows import RowReader, first_value
from sarnic.execution.value_rows import ValuesReader
from sarnic.execution.statement import Statement, Statements, count_statement
from sarnic.execution.transaction import Transaction, TransactionState, current

M = TypeVar("M", bound="Model")
R = TypeVar("R")

#: one DEBUG record per statement run: its text, duration and row count
sql_log = logging.getLogger("sarnic.sql")
_DEBUG = logging.DEBUG

_Write = Insert[Any] | Update[Any] | Delete[Any] | BulkInsert[Any] | BulkUpdate[Any] | BulkDelete[Any] | LinkChange


class Database:
    """A connection pool on one database, and the ways to run queries on it.

    `await sarnic.connect(url)` opens it; `async with sarnic.connect(url) as db:`
    opens it and closes it after the block."""

    def __init__(self, url: str, *, min_size: int | None = None, max_size: int | None = None,
                 timeout: float | None = None, log_values: bool = False) -> None:
        url, pool = pool_options(url, min_size=min_size, max_size=max_size, timeout=timeout)
        if not isinstance(log_values, bool):
            raise TypeError("log_values is a bool")
        self._backend: Backend = backends.create(url, min_size=pool.min_size, max_size=pool.max_size)
        self._log_values = log_values
        if pool.timeout is not None:
            time_connections(self._backend, pool.timeout)
        self._transaction: contextvars.ContextVar[TransactionState | None] = contextvars.ContextVar(
            "sarnic_transaction", default=None)
        self._readers: dict[Any, RowReader[Any]] = {}
        self._statements = Statements(self._backend, self._refusal)
        self._state = "new"
        self._opening: asyncio.Future[None] | None = None

    # -- opening and closing -------------------------------------------------

    async def _open(self) -> Database:
        if self._state == "open":
            return self
        if self._state == "closed":
            raise OperationalError("the database is closed")
        if self._opening is None:
            self._opening = asyncio.ensure_future(self._backend.open())
        try:
            await asyncio.shield(self._opening)
        except BaseException:
            if self._opening.done():
                self._opening = None
            raise
        self._state = "open"
        return self

    def __await__(self) -> Generator[Any, None, Database]:
        return self._open().__await__()

    async def __aenter__(self) -> Database:
        return await self._open()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def close(self) -> None:
        if self._state == "closed":
            return
        self._state = "closed"
        await self._backend.close()

    def _check_open(self) -> None:
        if self._state != "open":
            raise OperationalError("the database is not open: await sarnic.connect(url), or use it with async with"
                                   if self._state == "new" else "the database is closed")

    @property
    def dialect(self) -> str:
        """The dialect its statements are compiled for: postgres, mysql or sqlite."""
        return self._backend.dialect

    def __repr__(self) -> str:
        return f"<Database {self._backend.dialect} {self._state}>"

    # -- connections ---------------------------------------------------------

    def _current(self) -> TransactionState | None:
        return current(self._transaction)

    @asynccontextmanager
    async def _connection(self) -> AsyncIterator[Connection]:
        state = self._current()
        if state is not None:
            async with state.lock:
                yield state.conn
            return
        self._check_open()
        async with self._backend.connection() as conn:
            yield conn

    def transaction(self) -> Transaction:
        return Transaction(self._backend, self._transaction, self._check_open)

    # -- statements ----------------------------------------------------------

    def _refusal(self, query: Query[Any]) -> NotSupportedError | None:
        # The schema's refusals first: what they raise names the feature and the engine.
        return schema.statement_refusal(query, self._backend.dialect) or self._backend.refuse(query)

    def _prepare(self, query: Query[Any]) -> Statement:
        return self._statements.get(query)

    def _reader(self, query: Query[Any]) -> RowReader[Any]:
        if isinstance(query, Select):
            key: Any = (query.model, fields_key(query.model, query.fields), joins_key(query.joins))
        else:
            key = query.model
        reader = self._readers.get(key)
        if reader is None:
            if isinstance(query, Select):
                reader = RowReader(query.model, query.fields, [(j.relation, j.fields) for j in query.joins],
                                   self._backend)
            else:
                reader = RowReader(query.model, query.model.__fields__, (), self._backend)
            self._readers[key] = reader
        return reader

    # -- the statement log ---------------------------------------------------

    async def _logged(self, run: Awaitable[R], stmt: Statement, rows: Callable[[R], int | None]) -> R:
        start = perf_counter()
        try:
            result = await run
        except BaseException as exc:
            self._record(stmt.sql, stmt.params, perf_counter() - start, None, exc)
            raise
        self._record(stmt.sql, stmt.params, perf_counter() - start, rows(result))
        return result

    def _record(self, sql: str, params: Sequence[Any], seconds: float, rows: int | None,
                error: BaseException | None = None) -> None:
        extra: dict[str, Any] = {"sql": sql, "duration_ms": seconds * 1000.0, "rows": rows}
        outcome = "failed: %r" % (error,) if error is not None else f"{rows} rows" if rows is not None else "done"
        if self._log_values:
            extra["params"] = params
            sql_log.debug("%s %r [%.3f ms, %s]", sql, params, seconds * 1000.0, outcome, extra=extra)
        else:
            sql_log.debug("%s [%.3f ms, %s]", sql, seconds * 1000.0, outcome, extra=extra)

    # -- running statements --------------------------------------------------

    async def _fetch(self, stmt: Statement, *, read_only: bool) -> Result:
        if sql_log.isEnabledFor(_DEBUG):
            return await self._logged(self._fetch_now(stmt, read_only), stmt, _row_count)
        return await self._fetch_now(stmt, read_only)

    async def _fetch_now(self, stmt: Statement, read_only: bool) -> Result:
        state = self._current()
        if state is not None:
            async with state.lock:
                return await state.conn.fetch(stmt.sql, stmt.params)
        if self._state != "open":
            self._check_open()
        backend = self._backend
        # A pooled connection that died while idle fails its next statement,
        # and every other one of the pool may have died with it: a read
        # outside a transaction is safe to run again, on each in turn.
        tries = backend.max_size + 1
        while True:
            conn = await backend.acquire()
            try:
                return await conn.fetch(stmt.sql, stmt.params)
            except OperationalError:
                tries -= 1
                if not (read_only and conn.broken and tries):
                    raise
            finally:
                await backend.release(conn)

    async def _execute(self, stmt: Statement) -> int:
        if sql_log.isEnabledFor(_DEBUG):
            return await self._logged(self._execute_now(stmt), stmt, _same)
        return await self._execute_now(stmt)

    async def _execute_now(self, stmt: Statement) -> int:
        state = self._current()
        if state is not None:
            async with state.lock:
                return await state.conn.execute(stmt.sql, stmt.params)
        if self._state != "open":
            self._check_open()
        backend = self._backend
        conn = await backend.acquire()
        try:
            return await conn.execute(stmt.sql, stmt.params)
        finally:
            await backend.release(conn)

    # -- reading -------------------------------------------------------------

    @overload
    async def fetch(self, query: Select[M]) -> list[M]: ...
    @overload
    async def fetch(self, query: Values[R]) -> list[R]: ...
    @overload
    async def fetch(self, query: Insert[M] | Update[M] | BulkInsert[M]) -> list[M]: ...
    async def fetch(self, query: Query[M] | Values[Any]) -> list[Any]:
        """The rows of a select, or the rows a write hands back, as instances;
        the rows of a values query as tuples."""
        if isinstance(query, Select):
            return await self._select(query)
        if isinstance(query, Values):
            return await self._values(query)
        if isinstance(query, (Insert, Update, BulkInsert)):
            return await self._returning(query)
        raise TypeError(f"{type(query).__name__} statements return no rows: run them with execute()")

    def _check_lock(self, query: Select[Any]) -> None:
        if query.lock is not None and self._current() is None:
            raise ProgrammingError("for_update() locks rows until the transaction ends: run it inside "
                                   "async with db.transaction() (alone, the lock would end with the statement)")

    async def _values(self, query: Values[Any]) -> list[Any]:
        stmt = self._prepare(query)
        reader = self._values_reader(query)
        return reader.read(await self._fetch(stmt, read_only=True))

    def _values_reader(self, query: Values[Any]) -> ValuesReader:
        kinds = tuple(item.result_kind() for item in query.items)
        reader = self._readers.get(kinds)
        if reader is None:
            reader = self._readers[kinds] = ValuesReader(kinds, self._backend)  # type: ignore[assignment]
        return reader  # type: ignore[return-value]

    async def scalar(self, query: Values[tuple[R, *tuple[Any, ...]]]) -> R | None:
        """The first column of the first row, or None when there is no row."""
        row = await self.fetch_one(query)
        return None if row is None else row[0]

    async def scalars(self, query: Values[tuple[R, *tuple[Any, ...]]]) -> list[R]:
        """The first column of every row."""
        if not isinstance(query, Values):
            raise TypeError(f"scalars takes a values query, not {type(query).__name__}")
        return [row[0] for row in await self._values(query)]

    async def _select(self, query: Select[M]) -> list[M]:
        if query.lock is not None:
            self._check_lock(query)
        stmt = self._statements.get(query)
        reader = self._reader(query)
        rows = reader.read(await self._fetch(stmt, read_only=True))
        if query.prefetches:
            await prefetch.run(self, rows, query.prefetches)
        return rows

    @overload
    async def fetch_one(self, query: Upsert[M]) -> M | None: ...  # type: ignore[overload-overlap]
    @overload
    async def fetch_one(self, query: Insert[M]) -> M: ...
    @overload
    async def fetch_one(self, query: Select[M] | Update[M]) -> M | None: ...
    @overload
    async def fetch_one(self, query: Values[R]) -> R | None: ...
    async def fetch_one(self, query: Query[M] | Values[Any]) -> Any:
        """The first row (a select fetches one row only), or None; for an
        insert, the stored row with its generated key; for an upsert, the
        stored row, or None where a conflict did nothing."""
        if isinstance(query, Select):
            rows = await self._select(query._first_row())
        elif isinstance(query, Values):
            found = await self._values(query._first_row())
            return found[0] if found else None
        elif isinstance(query, Upsert):
            rows = await self._returning(query)
        elif isinstance(query, Insert):
            rows = await self._returning(query)
            if not rows:
                raise OperationalError(f"the insert into {query.model.__table__} handed no row back")
        elif isinstance(query, Update):
            rows = await self._returning(query)
        else:
            raise TypeError(f"fetch_one takes a select, an insert or an update, not {type(query).__name__}")
        return rows[0] if rows else None

    async def get(self, model: type[M], key: Any) -> M | None:
        """The instance whose primary key is `key` (a tuple of the key's
        values, in its order, for a composite key), or None."""
        if not (isinstance(model, type) and issubclass(model, Model)) or model.__abstract__:
            raise TypeError(f"get takes a model class with a table, not {model!r}")
        pk = model.__pk__
        if len(pk) == 1:
            values: tuple[Any, ...] = (key,)
        elif isinstance(key, tuple) and len(key) == len(pk):
            values = key
        else:
            names = ", ".join(f.name for f in pk)
            raise TypeError(f"{model.__name__}'s key is ({names}): get takes a tuple of {len(pk)} values, not {key!r}")
        for f, v in zip(pk, values):
            if v is None:
                raise TypeError(f"{f.label} is a key: None is not a value of it")
        return await self.fetch_one(model.select().where(*(f == v for f, v in zip(pk, values))))

    async def exists(self, query: Select[Any]) -> bool:
        """Whether the select has any row."""
        if not isinstance(query, Select):
            raise TypeError(f"exists takes a select, not {type(query).__name__}")
        stmt = self._statements.get(query, "exists")
        return bool(first_value(await self._fetch(stmt, read_only=True)))

    async def count(self, query: Select[Any] | Values[Any]) -> int:
        """The number of rows the select returns (its paging and DISTINCT included)."""
        if not isinstance(query, (Select, Values)):
            raise TypeError(f"count takes a select, not {type(query).__name__}")
        stmt = count_statement(self._statements, query)
        return int(first_value(await self._fetch(stmt, read_only=True)))

    async def iterate(self, query: Select[M], *, batch: int = 1000) -> AsyncIterator[M]:
        """The rows of a select as they arrive, `batch` at a time from a
        server-side cursor where the driver has one; memory stays flat."""
        if not isinstance(query, Select):
            raise TypeError(f"iterate takes a select, not {type(query).__name__}")
        _check_batch(batch)
        if query.prefetches:
            raise TypeError("iterate streams rows and prefetches nothing: fetch pages of the query instead")
        if query.lock is not None:
            self._check_lock(query)
        stmt = self._prepare(query)
        reader = self._reader(query)
        async with aclosing(self._batches(stmt, batch)) as batches:
            async for result in batches:
                for obj in reader.read(result):
                    yield obj

    def _batches(self, stmt: Statement, batch: int) -> AsyncGenerator[Result, None]:
        if not sql_log.isEnabledFor(_DEBUG):
            return self._batches_now(stmt, batch)
        return self._logged_batches(stmt, batch)

    async def _logged_batches(self, stmt: Statement, batch: int) -> AsyncGenerator[Result, None]:
        """One record as the stream ends: the time spent reading its batches
        (not the loop's between them) and the rows read."""
        seconds, rows, error = 0.0, 0, None
        batches = self._batches_now(stmt, batch)
        try:
            while True:
                start = perf_counter()
                try:
                    result = await anext(batches)
                except StopAsyncIteration:
                    return
                finally:
                    seconds += perf_counter() - start
                rows += len(result.rows)
                yield result
        except GeneratorExit:
            raise  # the loop left early
        except BaseException as exc:
            error = exc
            raise
        finally:
            start = perf_counter()
            try:
                await batches.aclose()
            finally:
                seconds += perf_counter() - start
                self._record(stmt.sql, stmt.params, seconds, rows, error)

    async def _batches_now(self, stmt: Statement, batch: int) -> AsyncGenerator[Result, None]:
        state = self._current()
        if state is not None:
            # Inside a transaction the cursor lives on its connection, which
            # the loop's own statements use between batches.
            async with aclosing(interleaved(state.conn.stream(stmt.sql, stmt.params, batch), state.lock)) as batches:
                async for result in batches:
                    yield result
            return
        self._check_open()
        async with self._backend.stream_connection() as conn:
            # Closed at once when the loop leaves early, not when collected.
            async with aclosing(conn.stream(stmt.sql, stmt.params, batch)) as batches:
                async for result in batches:
                    yield result

    # -- the application's own SQL -------------------------------------------

    def _raw(self, sql: str, params: Sequence[Any]) -> Statement:
        if not isinstance(sql, str):
            raise TypeError(f"the SQL is a str, not {type(sql).__name__}")
        if isinstance(params, (str, bytes, bytearray, dict)) or not isinstance(params, Sequence):
            raise TypeError(f"params is a list or tuple of values, one per placeholder, not {type(params).__name__}")
        self._backend.check_raw(sql, params)
        return Statement(sql, list(params), "raw")

    async def fetch_raw(self, sql: str, params: Sequence[Any] = ()) -> list[tuple[Any, ...]]:
        """The rows of the application's own statement, as tuples of the
        driver's values. Values are bound, never written into the text; the
        placeholders are the core's for the dialect: $1, $2... on PostgreSQL,
        ? on MySQL/MariaDB and SQLite."""
        stmt = self._raw(sql, params)
        return _tuples(await self._fetch(stmt, read_only=False))

    async def execute_raw(self, sql: str, params: Sequence[Any] = ()) -> int:
        """Run the application's own statement; the number of rows it matched
        (0 where the statement counts none)."""
        return await self._execute(self._raw(sql, params))

    async def iterate_raw(self, sql: str, params: Sequence[Any] = (), *,
                          batch: int = 1000) -> AsyncIterator[tuple[Any, ...]]:
        """The rows of the application's own select as they arrive, as
        `iterate` reads them, each a tuple of the driver's values."""
        _check_batch(batch)
        stmt = self._raw(sql, params)
        async with aclosing(self._batches(stmt, batch)) as batches:
            async for result in batches:
                for row in _tuples(result):
                    yield row

    # -- writing -------------------------------------------------------------

    async def execute(self, query: _Write) -> int:
        """Run a write; the number of rows it matched."""
        if isinstance(query, Select):
            raise TypeError("a select returns rows: fetch it (or count it)")
        if isinstance(query, (BulkInsert, BulkUpdate, BulkDelete)):
            return await self._bulk(query)
        if isinstance(query, LinkChange):
            return await links.run(self, query)
        if isinstance(query, Delete):
            return await self._execute(self._prepare(query))
        if not isinstance(query, (Insert, Update)):
            raise TypeError(f"execute takes a write query, not {type(query).__name__}")
        # Only the count is wanted: no rows back, where the dialect would send them.
        return await self._execute(self._statements.counted(query))

    async def _returning(self, query: Insert[M] | Update[M] | BulkInsert[M]) -> list[M]:
        backend = self._backend
        if isinstance(query, BulkInsert):
            if not query.returning:
                raise TypeError("bulk_insert(..., returning=True) hands the rows back; without it, use execute()")
            if not query.rows:
                return []
        if not backend.returns_rows:
            if isinstance(query, Upsert):
                return await self._upsert_then_select(query)
            if isinstance(query, Insert):
                dialect = getattr(backend, "insert_dialect", None)
                if dialect is not None:
                    # INSERT ... RETURNING where the server has it: one round trip.
                    stmt = self._statements.returning(query, dialect)
                    return self._reader(query).read(await self._fetch(stmt, read_only=False))
                return await self._insert_then_select(query)
            raise not_supported(f"fetching the rows of {query.operation}", backend.dialect,
                                f"the engine hands no rows back from {query.operation}; run it with execute() "
                                "and select the rows")
        reader = self._reader(query)
        if isinstance(query, BulkInsert):
            out: list[M] = []
            async with self._atomic(len(self._chunks(query)) > 1):
                for chunk in self._chunks(query):
                    out += reader.read(await self._fetch(self._prepare(chunk), read_only=False))
            return out
        return reader.read(await self._fetch(self._prepare(query), read_only=False))

    async def _insert_then_select(self, query: Insert[M]) -> list[M]:
        """Where INSERT returns nothing: insert, then read the row back by its key."""
        model = query.model
        given = {f.name: b for f, b in query.values}
        stmt = self._prepare(query)
        # Two round trips, not four: the row is committed (or inside the
        # caller's transaction) before it is read back by its key.
        async with self._connection() as conn:
            if sql_log.isEnabledFor(_DEBUG):
                generated = await self._logged(conn.insert_key(stmt.sql, stmt.params), stmt, _one)
            else:
                generated = await conn.insert_key(stmt.sql, stmt.params)
        key: list[Any] = []
        for f in model.__pk__:
            if f.name in given:
                tag, payload = given[f.name]
                key.append(f.from_bind(tag, payload))
            elif f.auto_key:
                key.append(generated)
            else:
                raise OperationalError(f"{model.__name__}: the insert gave no value for key {f.name!r}")
        return await self._select(model.select().where(*(f == v for f, v in zip(model.__pk__, key))))

    async def _upsert_then_select(self, query: Upsert[M]) -> list[M]:
        """Where INSERT returns nothing: upsert, then read the stored row back
        by the target's values (or the key the database generated). After DO
        NOTHING the row is the new one only where it holds the values given
        (and the generated key): a row equal to them that was there already
        cannot be told from a new one, and is handed back too."""
        model = query.model
        assert query.conflict is not None
        target, update = query.conflict
        given = {f.name: f.from_bind(*b) for f, b in query.values}
        auto = next((f for f in model.__pk__ if f.auto_key and f.name not in given), None)
        stmt = self._prepare(query)
        async with self._connection() as conn:
            generated = await conn.insert_key(stmt.sql, stmt.params)
        if all(f.name in given for f in target):
            where = [f == given[f.name] for f in target]
        elif auto is not None and generated:
            where = [auto == generated]
        else:
            raise not_supported("fetch_one of an upsert without its target's values", self._backend.dialect,
                                f"the stored row is found by the target ({', '.join(f.name for f in target)})")
        rows = await self._select(model.select().where(*where))
        if update is None and rows:
            stored = rows[0].__dict__
            if any(stored.get(name) != value for name, value in given.items()) or (
                    auto is not None and stored.get(auto.name) != generated):
                return []
        return rows

    def _chunks(self, query: Any) -> list[Any]:
        """A bulk statement split so that no part binds more values than the
        driver takes; the parts run in one transaction."""
        rows: Sequence[Any]
        if isinstance(query, BulkInsert):
            rows, width, key = query.rows, max(len(query.columns), 1), "rows"
        elif isinstance(query, BulkUpdate):
            rows, width, key = query.rows, query.params_per_row(self._backend.dialect), "rows"
        else:
            rows, width, key = query.ids, len(query.model.__pk__), "ids"
        per = max(self._backend.max_params // width, 1)
        if len(rows) <= per:
            return [query]
        return [query._derive(**{key: rows[i: i + per]}) for i in range(0, len(rows), per)]

    async def _bulk(self, query: BulkInsert[Any] | BulkUpdate[Any] | BulkDelete[Any]) -> int:
        if not (query.ids if isinstance(query, BulkDelete) else query.rows):
            return 0  # nothing to write: no statement
        if isinstance(query, BulkInsert) and query.columns and _rows_alone(query):
            return await self._insert_many(query)
        chunks = self._chunks(query)
        total = 0
        async with self._atomic(len(chunks) > 1):
            for chunk in chunks:
                total += await self._execute(self._prepare(chunk))
        return total

    async def _insert_many(self, query: BulkInsert[Any]) -> int:
        """A bulk insert that hands nothing back: the core's one-row insert,
        run once per row by the driver (pipelined or batched), in one
        transaction. Cheaper than one statement of every row, which the core
        would write and the layer read back value by value, and which
        PostgreSQL would plan anew at each call."""
        columns, rows = query.columns, query.rows
        # A one-row bulk insert, not an insert: it returns nothing, and
        # drivers refuse executemany over a statement that returns rows.
        one: BulkInsert[Any] = BulkInsert._make(
            {"model": query.model, "columns": columns, "rows": rows[:1], "returning": False,
             "conflict": query.conflict})
        stmt = self._prepare(one)
        if len(stmt.params) != len(columns):
            raise AssertionError("a one-row insert binds one value per column")
        values = driver_rows(self._backend, columns)(rows)
        async with self._atomic(True):
            async with self._connection() as conn:
                if sql_log.isEnabledFor(_DEBUG):
                    await self._logged(conn.execute_many(stmt.sql, values), Statement(stmt.sql, values, "insert"),
                                       lambda _: len(values))
                else:
                    await conn.execute_many(stmt.sql, values)
        return len(rows)

    @asynccontextmanager
    async def _atomic(self, needed: bool) -> AsyncIterator[None]:
        if needed and self._current() is None:
            async with self.transaction():
                yield
        else:
            yield

    # -- schema --------------------------------------------------------------

    async def create_tables(self, *models: type[Model], if_not_exists: bool = True) -> None:
        """Create the models' tables (referenced tables first) with their keys,
        indexes and the full-text and vector objects their queries need."""
        ordered = schema.ordered(models)
        statements = schema.create_statements(ordered, self._backend.dialect, if_not_exists=if_not_exists,
                                              **self._backend.ddl_options())
        await self._script(statements)

    async def drop_tables(self, *models: type[Model]) -> None:
        """Drop the models' tables and what create_tables made for them."""
        ordered = schema.ordered(models, dropping=True)
        await self._script(schema.drop_statements(ordered, self._backend.dialect))

    async def check_tables(self, *models: type[Model]) -> list[schema.TableDifference]:
        """How the live tables differ from the models (a missing table or
        column, a column the model lacks, another type or nullability); []
        when they agree."""
        sql = schema.COLUMNS_SQL[self._backend.dialect]
        out: list[schema.TableDifference] = []
        async with self._connection() as conn:
            for model in schema.concrete(models):
                rows = (await conn.fetch(sql, [model.__table__])).rows
                out += schema.differences(model, self._backend.dialect, rows)
        return out

    async def _script(self, statements: Sequence[str]) -> None:
        async with self.transaction():
            async with self._connection() as conn:
                for sql in statements:
                    if sql_log.isEnabledFor(_DEBUG):
                        await self._logged(conn.run(sql), Statement(sql, [], "ddl"), _none)
                    else:
                        await conn.run(sql)
        await self._backend.schema_changed()


def _rows_alone(query: BulkInsert[Any]) -> bool:
    """Whether the rows' values are all a one-row insert binds (an upsert's
    update may bind values of its own) and every row counts as written: after
    DO NOTHING only the statement's own count says how many were."""
    conflict = query.conflict
    return conflict is None or conflict[1] is not None and all(isinstance(v, Excluded) for _, v in conflict[1])


def _row_count(result: Result) -> int:
    return len(result.rows)


def _same(count: int) -> int:
    return count


def _one(_: object) -> int:
    return 1


def _none(_: object) -> None:
    return None


def _check_batch(batch: int) -> None:
    if isinstance(batch, bool) or not isinstance(batch, int) or batch < 1:
        raise ValueError("batch is an int >= 1")


def _tuples(result: Result) -> list[tuple[Any, ...]]:
    rows = result.rows
    if rows and type(rows[0]) is tuple:
        return list(rows)  # type: ignore[arg-type]
    return [tuple(row) for row in rows]


def connect(url: str, *, min_size: int | None = None, max_size: int | None = None,
            timeout: float | None = None, log_values: bool = False) -> Database:
    """A database for the URL: `await` it to open it, or use it with `async with`.

    postgresql://user:password@host:port/database (asyncpg), mysql:// and
    mariadb:// (an asyncio MySQL driver), sqlite:///path and sqlite://:memory:.

    Every form takes `?min_size=1&max_size=10&timeout=30` (the pool's sizes,
    the seconds to wait for a connection), in the URL or as keywords, and
    each its own options (TLS, timeouts, ...: docs/urls.md). Each
    statement run is logged at DEBUG on the `sarnic.sql` logger (its text,
    duration and row count); its bound values too with `log_values=True`."""
    return Database(url, min_size=min_size, max_size=max_size, timeout=timeout, log_values=log_values)
