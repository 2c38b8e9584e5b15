"""Sign-in, token renewal and expiry, account information and space."""

import time
import unittest

from standin_case import ServiceCase

LOGIN = "/api/v1/account/login"
REFRESH = "/api/v1/account/auth/refresh_token"
INFO = "/api/v1/account/info"
SPACE = "/api/v1/org/staff/space/info"


def login_body(tag="alice", password="alice-pw", login_type=0, domain="corvo"):
    return {"loginType": login_type, "loginTag": tag, "userPwd": password, "domainIdent": domain}


class Login(ServiceCase):

    async def test_login_answers_token_and_expiry(self):
        _, reply = await self.call(LOGIN, login_body(), headers={"v": "4"})
        self.assertEqual(reply["code"], 0)
        self.assertEqual(reply["data"]["expires_in"], 7200)
        self.assertTrue(reply["data"]["token"])
        self.assertEqual(reply["data"]["xid"], self.user("alice")["xid"])

    async def test_login_tags_and_domain_fold_case(self):
        cases = [
            login_body("ALICE", domain="CORVO"),
            login_body("Alice@Example.com", login_type=1),
            login_body("13800000001", login_type=2),
        ]
        for body in cases:
            with self.subTest(body=body):
                self.assertEqual(await self.code(LOGIN, body, headers={"v": "4"}), 0)

    async def test_login_refusals(self):
        cases = [
            (login_body(password="wrong"), {"v": "4"}, 2003),
            (login_body(password="ALICE-PW"), {"v": "4"}, 2003),
            (login_body(domain="elsewhere"), {"v": "4"}, 2003),
            (login_body("alice@example.com", login_type=0), {"v": "4"}, 2003),
            (login_body(login_type=5), {"v": "4"}, 1004),
            (login_body(), {"v": "2"}, 1004),     # the login is API version 4
            (login_body(), {}, 1004),
        ]
        for body, headers, code in cases:
            with self.subTest(body=body, headers=headers):
                self.assertEqual(await self.code(LOGIN, body, headers=headers), code)

    async def test_locked_account_and_super_administrator(self):
        await self.admin("/users", {"domain": "corvo", "user_name": "root", "password": "r",
                                    "is_superuser": 1})
        await self.admin("/users", {"domain": "corvo", "user_name": "carol", "password": "c",
                                    "locked": 1})
        self.assertEqual(await self.code(LOGIN, login_body("root", "r"), headers={"v": "4"}), 1006)
        self.assertEqual(await self.code(LOGIN, login_body("carol", "c"), headers={"v": "4"}), 2009)
        # A token of an account locked later is refused with 2009 too.
        token = await self.login("bob")
        await self.admin("/users/lock", {"user": "bob", "locked": True})
        self.assertEqual(await self.code(INFO, {"token": token}), 2009)


class Tokens(ServiceCase):

    async def test_refresh_gives_a_new_live_token(self):
        token = await self.login()
        _, reply = await self.call(REFRESH, {"token": token})
        self.assertEqual(reply["code"], 0)
        fresh = reply["data"]["token"]
        self.assertNotEqual(fresh, token)
        self.assertEqual(reply["data"]["expires_in"], 7200)
        self.assertEqual(await self.code(INFO, {"token": fresh}), 0)

    async def test_expired_or_unknown_token_is_2001(self):
        token = await self.login()
        await self.admin("/tokens/expiry", {"token": token, "expires_in": 0})
        for path in (INFO, REFRESH, SPACE):
            with self.subTest(path=path):
                self.assertEqual(
                    await self.code(path, {"token": token, "xid": self.user("alice")["xid"]}),
                    2001)
        self.assertEqual(await self.code(INFO, {"token": "not-a-token"}), 2001)
        self.assertEqual(await self.code(INFO, {"token": ""}), 2001)

    async def test_admin_moves_expiry_of_one_token_or_all_of_a_user(self):
        first = await self.login()
        second = await self.login()
        data = await self.admin("/tokens/expiry", {"token": first, "expires_in": 305})
        self.assertEqual(data["count"], 1)
        left = self.store.token_record(first)["expires_at"] - time.time()
        self.assertTrue(300 < left <= 306, left)
        self.assertEqual(await self.code(INFO, {"token": first}), 0)
        data = await self.admin("/tokens/expiry", {"user": "alice", "expires_in": -1})
        self.assertEqual(data["count"], 2)
        self.assertEqual(await self.code(INFO, {"token": second}), 2001)

    async def test_lifetime_of_new_tokens(self):
        await self.admin("/tokens/lifetime", {"seconds": 305})
        _, reply = await self.call(LOGIN, login_body(), headers={"v": "4"})
        self.assertEqual(reply["data"]["expires_in"], 305)
        _, reply = await self.call(REFRESH, {"token": reply["data"]["token"]})
        self.assertEqual(reply["data"]["expires_in"], 305)
        status, reply = await self.call("/_admin/tokens/lifetime", {"seconds": 0})
        self.assertEqual(reply["code"], 1004)

    async def test_tokens_are_not_stored_in_the_clear(self):
        token = await self.login()
        rows = self.store.db.execute("SELECT token_key FROM tokens").fetchall()
        self.assertNotIn(token, [r[0] for r in rows])
        self.assertIsNotNone(self.store.token_record(token))


class AccountAndSpace(ServiceCase):

    async def test_account_info_carries_the_user_record(self):
        token = await self.login("bob")
        _, reply = await self.call(INFO, {"token": token})
        data = reply["data"]
        bob = self.user("bob")
        self.assertEqual(data["token"], token)
        self.assertEqual(data["xid"], bob["xid"])
        self.assertEqual(data["user_name"], "bob")
        self.assertEqual(data["email"], "bob@example.com")
        self.assertEqual(data["staff_name"], "鲍勃")
        self.assertEqual(data["domain_ident"], "corvo")
        self.assertEqual(data["cage_home"], bob["cage_home"])
        self.assertGreater(data["share_home"], 0)
        for key in ("user_id", "space_id", "domain_name", "domain_id", "is_superuser", "dept_id",
                    "device_id"):
            self.assertIn(key, data)
        self.assertGreater(data["xid"], 1 << 32)

    async def test_space_counts_personal_files(self):
        token = await self.login()
        alice = self.user("alice")
        await self.admin("/items/create", {"as": "alice", "path": "a/b.txt", "content": "12345"})
        await self.admin("/items/create", {"as": "alice", "path": "c.txt", "content": "xyz"})
        await self.admin("/items/create", {"as": "alice", "space": "shared", "path": "s.txt",
                                           "content": "not counted"})
        _, reply = await self.call(SPACE, {"token": token, "xid": alice["xid"]})
        self.assertEqual(reply["data"], {"quota": 10 * 1024 ** 3, "used": 8})
        self.assertEqual(await self.code(SPACE, {"token": token, "xid": self.user("bob")["xid"]}),
                         1005)


if __name__ == "__main__":
    unittest.main()
